// Effect colours at chosen lamps and times, against values worked out from the formulas in
// plain Python (tests/effects/expected_values.py prints every table below).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "effects/effects.h"

namespace tavrin::effects {
namespace {

using settings::Rgb;

// nx, ny, r, angle, dx, dy, x, y, column, index. The fields need not agree with each other: every
// effect reads only some of them.
const LampSpot kLamps[] = {
    {0.0, 0.0, 1.0, -2.7, -19.0, -6.5, 0, 0, 0, 0},        // top-left corner
    {0.37, 0.62, 0.28, 0.9, -4.9, 1.6, 0, 0, 7, 41},       // inside
    {0.91, 1.0, 0.85, 2.4, 15.6, 6.5, 0, 0, 19, 93},       // bottom edge, right
    {1.05, 0.55, 1.0, 0.0, 28.0, 0.0, 0, 0, 999, 10000},   // the mouse point
    {0.5, 0.92, 0.6, 1.57, 0.0, 5.9, 0, 0, 10, 52},        // on the comet's ellipse
    {5.49 / 22, 0.3, 0.5, -1.0, -9.0, -1.5, 0, 0, 5, 4},   // near the edge of a splash lane
    {0.7524, 0.5, 0.3, 0.2, 5.0, 0.0, 0, 0, 14, 77},       // where a bolt would strike
};

// kDefault is white, (255, 31, 61) and (40, 0, 8). Many backgrounds below are a fraction of its
// middle stop: rain's 7.65, 0.93, 1.83 is 0.03 times it.
const std::vector<Rgb> kDefault{{0xFF, 0xFF, 0xFF}, {0xFF, 0x1F, 0x3D}, {0x28, 0x00, 0x08}};
// Orange (255, 128, 0) and blue (0, 64, 192), used where a result must differ from white and from
// the three-stop case.
const std::vector<Rgb> kTwo{{0xFF, 0x80, 0x00}, {0x00, 0x40, 0xC0}};
// One colour whose channels stand in the ratio 1:2:3, which lets tests check that an effect keeps
// its proportions.
const std::vector<Rgb> kOne{{0x10, 0x20, 0x30}};
// An empty list, to reach each effect's fallback for missing colours.
const std::vector<Rgb> kNone{};

// Each channel gets a relative tolerance of 1e-9, but never tighter than 1e-9 absolute. So 255
// allows 2.55e-7, and warp's near-zero values allow 1e-9. Exact equality would fail on last-bit
// differences from the reference arithmetic.
void expect_color(Color got, Color want) {
    const auto tol = [](double v) { return 1e-9 * std::max(1.0, std::abs(v)); };
    EXPECT_NEAR(got.r, want.r, tol(want.r));
    EXPECT_NEAR(got.g, want.g, tol(want.g));
    EXPECT_NEAR(got.b, want.b, tol(want.b));
}

// One expected sample: an index into kLamps, a time in seconds and the colour wanted there.
struct Row {
    int lamp;
    double t;
    Color want;
};

// The trace names effect, speed, colour count, lamp and time, so a failure points at one row of
// one table.
void check_rows(const EffectParams& params, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(params.effect + " speed " + std::to_string(params.speed) + " colours " +
                     std::to_string(params.colors.size()) + " lamp " + std::to_string(row.lamp) +
                     " t " + std::to_string(row.t));
        expect_color(effect_color(params, kLamps[row.lamp], row.t), row.want);
    }
}

// colors binds to one of the namespace-scope palettes, which outlive every table built from them.
struct Table {
    const std::vector<Rgb>& colors;
    double speed;
    std::vector<Row> rows;
};

// A fresh EffectParams for each table means only effect, colours and speed leave their defaults,
// and nothing carries over from the table before.
void check_tables(const char* effect, const std::vector<Table>& tables) {
    for (const Table& table : tables) {
        EffectParams params;
        params.effect = effect;
        params.colors = table.colors;
        params.speed = table.speed;
        check_rows(params, table.rows);
    }
}

// Wave reads wave_colors and wave_mode rather than colors. White to black makes every result grey,
// so r, g and b are equal in each plain wave row.
EffectParams wave_params() {
    EffectParams p;
    p.effect = "wave";
    p.colors = kTwo;  // must be ignored
    p.wave_mode = "horizontal";
    p.wave_colors = {{0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00}};
    return p;
}

// Rows are checked by mode, then with reverse, a different length and speed, and three colours,
// each starting from wave_params.
TEST(EffectValues, Wave) {
    EffectParams p = wave_params();
    check_rows(p, {
            {0, 0.0, {17.081761017484038, 17.081761017484038, 17.081761017484038}},
            {1, 1.3, {212.81415231075442, 212.81415231075442, 212.81415231075442}},
            {2, 7.77, {245.29464039518885, 245.29464039518885, 245.29464039518885}},
            {3, 61.25, {176.29213762654894, 176.29213762654894, 176.29213762654894}},
            {4, 20.0, {63.749999999999588, 63.749999999999588, 63.749999999999588}},
    });
    // Lamp 4 has dx 0 and dy 5.9, so its distance is the same along the vertical axis and
    // radially; both modes give 196.94 for it at t 20.
    p.wave_mode = "vertical";
    check_rows(p, {
            {1, 1.3, {20.569502586958389, 20.569502586958389, 20.569502586958389}},
            {2, 7.77, {84.939625447693857, 84.939625447693857, 84.939625447693857}},
            {4, 20.0, {196.94147696441544, 196.94147696441544, 196.94147696441544}},
    });
    // Radial takes the distance over both dx and dy, so lamps 1 and 2, whose dx is not zero,
    // differ from their vertical rows.
    p.wave_mode = "radial";
    check_rows(p, {
            {1, 1.3, {224.65133315696511, 224.65133315696511, 224.65133315696511}},
            {2, 7.77, {188.33774193309955, 188.33774193309955, 188.33774193309955}},
            {4, 20.0, {196.94147696441544, 196.94147696441544, 196.94147696441544}},
    });
    // Starting again from wave_params drops the radial mode set above, so the reversed rows are
    // horizontal.
    p = wave_params();
    p.wave_reverse = true;
    check_rows(p, {
            {0, 1.3, {217.6561146012848, 217.6561146012848, 217.6561146012848}},
            {2, 7.77, {3.522835149296168, 3.522835149296168, 3.522835149296168}},
            {3, 61.25, {205.11708219861259, 205.11708219861259, 205.11708219861259}},
    });
    p = wave_params();
    p.wave_length_cm = 0.5;  // counts as 1 cm
    p.wave_speed_cm_s = 0.2;
    check_rows(p, {
            {1, 1.3, {46.228441307042409, 46.228441307042409, 46.228441307042409}},
            {2, 7.77, {249.71152809971557, 249.71152809971557, 249.71152809971557}},
    });
    p = wave_params();
    // Each row's channels add up to 255, a blend of two stops. Lamp 1 at 2.2 mixes red and blue,
    // the last and first stops, so the wave's colours wrap round.
    p.wave_colors = {{0xFF, 0, 0}, {0, 0xFF, 0}, {0, 0, 0xFF}};
    p.wave_length_cm = 20.0;
    p.wave_speed_cm_s = 3.5;
    check_rows(p, {
            {1, 2.2, {159.20796061351899, 0, 95.792039386481008}},
            {2, 5.0, {207.21843868280237, 0, 47.781561317197628}},
            {3, 0.0, {0, 230.64966678280587, 24.35033321719413}},
    });
}

// The speed 0.0 table is worked out at 0.05, the floor that SpeedFloorIsFiveHundredths checks.
TEST(EffectValues, Haze) {
    check_tables("haze", {
        {kDefault, 1.0, {
            {0, 0.0, {114.70509945387406, 12.069107363116727, 26.834280330489889}},
            {1, 7.77, {167.78493402660558, 47.269187658491532, 63.409689404221098}},
            {2, 61.25, {215.56288609053962, 209.97606681876556, 211.09343067312037}},
            {3, 1.3, {51.907100119506836, 19.85411839122083, 26.26471473687803}},
            {4, 20.0, {172.73640069393767, 29.435021276262308, 48.627170305415255}},
        }},
        {kDefault, 2.5, {
            {4, 3.3, {83.488393016046089, 56.330512486826841, 61.762088592670686}},
            {1, 0.7, {66.900407190531311, 4.9976741092518058, 14.992234376574592}},
        }},
        {kDefault, 0.0, {
            {1, 100.0, {174.69618671449189, 25.018840330338648, 45.06491350678774}},
        }},
    });
}

// Lamp 2 at 7.77 shows the background, 3% of a colour: the middle stop with kDefault, the colour
// itself with kOne (0.48, 0.96, 1.44) and white with kNone.
TEST(EffectValues, Rain) {
    // The kNone row at 1.55 repeats kDefault's red channel, 251.96, in all three channels, so rain
    // without colours draws in white.
    check_tables("rain", {
        {kDefault, 1.0, {
            {0, 1.4, {255, 230.81446485870475, 234.05359902941396}},
            {0, 1.55, {251.96369775365807, 30.630880903385883, 60.273668874404478}},
            {1, 0.95, {255, 167.79343242444577, 179.47288343902892}},
            {2, 0.7, {250.73694893136135, 30.481746732832168, 59.980211312992324}},
            {3, 0.05, {255, 182.53782906803303, 192.24258410356433}},
            {2, 7.77, {7.6499999999999995, 0.92999999999999994, 1.8299999999999998}},
        }},
        {kDefault, 2.5, {
            {1, 0.4, {255, 36.74660515274357, 65.976970534072535}},
            {2, 0.3, {225.51660990468437, 27.41574473351065, 53.947110604649986}},
        }},
        {kOne, 1.0, {
            {0, 1.4, {16, 32, 48}},
            {0, 1.55, {15.809486917876585, 31.61897383575317, 47.428460753629757}},
            {2, 7.77, {0.47999999999999998, 0.95999999999999996, 1.4399999999999999}},
        }},
        {kNone, 1.0, {
            {0, 1.4, {255, 255, 255}},
            {0, 1.55, {251.96369775365807, 251.96369775365807, 251.96369775365807}},
            {2, 7.77, {7.6499999999999995, 7.6499999999999995, 7.6499999999999995}},
        }},
    });
}

// Lamp 3 at 7.77 and lamp 4 at 1.3 come out near zero. There the tolerance is 1e-9 absolute, so
// these rows check that the values really are that small.
TEST(EffectValues, Warp) {
    // The speed 2.5 rows equal speed 1 rows at 2.5 times the time: lamp 2 at 0.12 matches lamp 2
    // at 0.3.
    check_tables("warp", {
        {kDefault, 1.0, {
            {0, 0.1, {105.95284098011795, 79.14565226678792, 84.507090009453918}},
            {1, 15.3, {102.15660371069322, 85.872417210548051, 89.129254510577084}},
            {2, 0.3, {202.37166397747612, 199.63583244234553, 200.18299874937165}},
            {3, 7.77, {3.2443947780327123e-12, 2.1917764859273188e-13, 7.1958142289452046e-13}},
            {4, 1.3, {6.8407398644085528e-09, 6.7523063530753813e-09, 6.7642244295820026e-09}},
            {0, 0.12, {103.61185096621867, 77.396957471196131, 82.639936170200642}},
            {3, 0.47, {71.581185330409127, 4.835723442297267, 15.876147853919653}},
        }},
        {kDefault, 2.5, {
            {2, 0.12, {202.37166397747612, 199.63583244234553, 200.18299874937165}},
            {0, 3.0, {5.3830278709599471, 1.7558767621007343, 2.2416559284658075}},
        }},
    });
}

// Lamp 0 at 7.77 is black, and lamp 2 at speed 2.5 reaches exactly (255, 255, 255).
TEST(EffectValues, Fire) {
    check_tables("fire", {
        {kDefault, 1.0, {
            {1, 0.05, {135.84277723219637, 16.393488014714777, 32.456777386669849}},
            {2, 0.6, {238.65199003826893, 205.32581962937363, 209.78914602342209}},
            {3, 0.05, {187.23454700717852, 81.868179392496359, 95.979746483748443}},
            {0, 7.77, {0, 0, 0}},
            {4, 61.25, {254.98818861182679, 254.96225122865303, 254.96572498532805}},
        }},
        {kDefault, 2.5, {
            {2, 1.3, {255, 255, 255}},
            {3, 0.4, {162.90937486190327, 40.171174980746905, 56.609326750544632}},
        }},
    });
}

// The speed 2.5 rows match speed 1 at 2.5 times the time (5.74 × 2.5 = 14.35). Lamp 2's last
// digits differ from its speed 1 row but stay inside the tolerance.
TEST(EffectValues, Lava) {
    // Lamp 4 at 0.05 shows the first colour alone: white, orange or the kOne colour. Lamp 0 at
    // 7.77 shows the dark end: a quarter of the third stop with kDefault, and (7.5, 0, 2.5) with
    // fewer colours.
    check_tables("lava", {
        {kDefault, 1.0, {
            {1, 14.35, {165.70337513781112, 94.198431110418326, 104.01580062719933}},
            {2, 17.85, {152.21285901183134, 77.773927465584876, 88.020622868849472}},
            {4, 0.05, {255, 255, 255}},
            {0, 7.77, {10, 0, 2}},
            {3, 61.25, {10, 0, 2}},
        }},
        {kDefault, 2.5, {
            {1, 5.74, {165.70337513781112, 94.198431110418326, 104.01580062719933}},
            {2, 7.14, {152.21285901183086, 77.77392746558435, 88.020622868848932}},
        }},
        {kTwo, 1.0, {
            {1, 14.35, {87.540636532934869, 61.958445508629787, 59.077061902987964}},
            {4, 0.05, {255, 128, 0}},
            {0, 7.77, {7.5, 0, 2.5}},
        }},
        {kOne, 1.0, {
            {1, 14.35, {12.901953831311815, 20.336767364938595, 31.416341097022066}},
            {4, 0.05, {16, 32, 48}},
            {0, 7.77, {7.5, 0, 2.5}},
        }},
        {kNone, 1.0, {
            {1, 14.35, {164.79218508819696, 162.05861493935444, 162.9698049889686}},
            {0, 7.77, {7.5, 0, 2.5}},
        }},
    });
}

// Lamps 3 and 4 show the middle stop (255, 31, 61) exactly, and lamps 0 and 1 early on show the
// first stop.
TEST(EffectValues, Tide) {
    // The kNone rows equal the kDefault rows at the same lamp and time, so tide without colours
    // uses kDefault's three stops.
    check_tables("tide", {
        {kDefault, 1.0, {
            {0, 0.0, {255, 255, 255}},
            {1, 1.3, {255, 255, 255}},
            {2, 7.77, {255, 110.74296330498169, 130.0631021480645}},
            {3, 61.25, {255, 31, 61}},
            {4, 20.0, {255, 31, 61}},
        }},
        {kDefault, 2.5, {
            {1, 3.1, {255, 255, 255}},
            {4, 8.0, {255, 31, 61}},
            {1, 7.5, {255, 195.13313093251887, 203.15101518262796}},
            {6, 1.1, {255, 63.301282174814844, 88.975217597830721}},
        }},
        {kOne, 1.0, {
            {1, 1.3, {16, 32, 48}},
            {2, 7.77, {169.91710611655969, 31.35599537189724, 56.372060165335881}},
        }},
        {kNone, 1.0, {
            {1, 1.3, {255, 255, 255}},
            {2, 7.77, {255, 110.74296330498169, 130.0631021480645}},
        }},
    });
}

// Every speed 1 row holds one channel at 255 and one at 0: a pure hue.
TEST(EffectValues, Prism) {
    // Lamp 0's rows step by 1.3888 s, one sixth of the 1 / 0.12 s period at speed 1. Each row
    // therefore sits one sector further back round the hue wheel: red-magenta, magenta-blue,
    // blue-cyan, cyan-green, green-yellow, then orange.
    check_tables("prism", {
        {kDefault, 1.0, {
            {1, 1.3, {96.899999999999977, 255, 0}},
            {2, 7.77, {255, 55.998000000000289, 0}},
            {3, 61.25, {16.575000000000326, 0, 255}},
            {4, 20.0, {222.35999999999976, 255, 0}},
            {0, 0.7, {255, 0, 128.5199999999999}},
            {0, 2.0888, {126.49632000000013, 0, 255}},
            {0, 3.4776, {0, 128.48735999999985, 255}},
            {0, 4.8664000000000005, {0, 255, 126.52895999999994}},
            {0, 6.2552, {128.45471999999992, 255, 0}},
            {0, 7.644, {255, 126.56160000000003, 0}},
        }},
        {kDefault, 2.5, {
            {2, 0.9, {49.470000000000212, 0, 255}},
        }},
    });
}

// Lamp 0 at time 0 gives the first stop exactly.
TEST(EffectValues, Cycle) {
    check_tables("cycle", {
        {kDefault, 1.0, {
            {0, 0.0, {255, 255, 255}},
            {1, 7.77, {181.1686728824734, 20.354552834217095, 42.799719361726005}},
            {3, 61.25, {40.331386623688729, 0.39303994902617045, 8.3807092839586836}},
            {2, 12.0, {53.29703189528469, 15.770898294407422, 23.276125014582874}},
        }},
        {kDefault, 2.5, {
            {2, 3.0, {196.30397872200132, 22.536852745962982, 46.530748243098003}},
        }},
    });
}

// Lamp 4 lies on the comet's path. Lamps 0, 2 and 3 show only the background, 0.04 of the middle
// stop: (10.2, 1.24, 2.44).
TEST(EffectValues, Comet) {
    // Speed 0 counts as 0.05, so lamp 4 at t 27 matches lamp 4 at 1.35 at speed 1 (27 × 0.05 =
    // 1.35); kNone also matches kDefault there.
    check_tables("comet", {
        {kDefault, 1.0, {
            {4, 1.35, {133.58238549433744, 129.13834208759422, 129.73352647242592}},
            {4, 1.75, {184.51000778575184, 54.330499103372773, 71.76525473047711}},
            {4, 1.97, {120.23363722603835, 14.616638251008583, 28.761772042307214}},
            {0, 0.0, {10.200000000000001, 1.24, 2.4399999999999999}},
            {1, 7.77, {10.444234650078858, 1.3143878084553904, 2.5371351533156759}},
            {2, 61.25, {10.200000000000001, 1.24, 2.4399999999999999}},
            {3, 3.0, {10.200000000000001, 1.24, 2.4399999999999999}},
        }},
        {kDefault, 2.5, {
            {4, 0.54, {133.58238549433744, 129.13834208759422, 129.73352647242592}},
            {4, 0.7, {184.51000778575175, 54.330499103372752, 71.765254730477068}},
        }},
        {kOne, 1.0, {
            {4, 1.35, {13.123275473313551, 16.743440268814624, 25.402832855890583}},
            {4, 1.75, {150.47398502366468, 22.573038534563416, 42.286356354945553}},
        }},
        {kNone, 1.0, {
            {4, 1.35, {133.58238549433744, 129.13834208759422, 129.73352647242592}},
            {4, 1.75, {184.51000778575184, 54.330499103372773, 71.76525473047711}},
        }},
        {kDefault, 0.0, {
            {4, 27.0, {133.58238549433744, 129.13834208759422, 129.73352647242592}},
        }},
    });
}

// Checked at the five lamps used throughout, plus one speed 2.5 row.
TEST(EffectValues, Ember) {
    check_tables("ember", {
        {kDefault, 1.0, {
            {0, 0.0, {175.77015031279976, 20.44362425721874, 41.748747564888575}},
            {1, 1.3, {163.66991539544108, 18.982692591731251, 38.85743230222733}},
            {2, 7.77, {194.34090212221545, 23.615583774392334, 46.486110674247072}},
            {3, 61.25, {185.85327070426843, 22.113306507274135, 44.303978820619534}},
            {4, 20.0, {184.51951095110982, 65.389356298368583, 81.344287725074992}},
        }},
        {kDefault, 2.5, {
            {1, 3.7, {93.266421544196064, 8.1833798366980837, 21.293084256161173}},
        }},
    });
}

// Lamp 0 at time 0 is grey, equal in all three channels.
TEST(EffectValues, Aurora) {
    check_tables("aurora", {
        {kDefault, 1.0, {
            {0, 0.0, {15.041932807669168, 15.041932807669168, 15.041932807669168}},
            {1, 1.3, {123.25899033710346, 52.878363282126422, 62.304340119846565}},
            {2, 7.77, {3.0002520412360636, 0.13605437858344921, 0.64393891746768039}},
            {3, 61.25, {189.03075892293992, 188.97890997995398, 188.98585403481817}},
            {4, 20.0, {3.6348081765254623, 1.2229711285471194, 1.7053385381427877}},
        }},
        {kDefault, 2.5, {
            {1, 3.7, {8.5232042705965174, 1.0204485288985305, 2.0338177989252815}},
        }},
    });
}

// The background here is again 0.03 of the middle stop. kOne and kNone give the same colour at
// lamp 0, t 1.6, while kDefault differs.
TEST(EffectValues, Splash) {
    // The last table places lamp 5 at 5.49 / 22 across and lamp 4 near the bottom edge, both at
    // speed 1.
    check_tables("splash", {
        {kDefault, 1.0, {
            {0, 1.45, {255, 255, 255}},
            {0, 1.6, {251.16798557007164, 30.534147265381261, 60.083322038330863}},
            {2, 0.65, {100.72936739841229, 47.639065522543227, 54.749373809489988}},
            {1, 2.45, {255, 255, 255}},
            {1, 2.6, {241.76476835863681, 29.391011055363691, 57.833924979909199}},
            {3, 7.77, {7.6499999999999995, 0.92999999999999994, 1.8299999999999998}},
            {4, 61.25, {7.6499999999999995, 0.92999999999999994, 1.8299999999999998}},
        }},
        {kDefault, 2.5, {
            {0, 0.58, {255, 255, 255}},
            {2, 0.26, {100.72936739841229, 47.639065522543227, 54.749373809489988}},
        }},
        {kOne, 1.0, {
            {0, 1.45, {16, 32, 48}},
            {0, 1.6, {0, 157.59559878906455, 251.16798557007164}},
            {2, 0.65, {2.5281096131366225, 42.977863423322574, 68.021949278457242}},
        }},
        {kNone, 1.0, {
            {0, 1.45, {255, 255, 255}},
            {0, 1.6, {0, 157.59559878906455, 251.16798557007164}},
            {2, 0.65, {40.291746959364914, 78.213391156414247, 100.72936739841229}},
        }},
        {kDefault, 1.0, {
            {5, 0.23, {255, 255, 255}},  // the edge of its drop's lane
            {4, 0.03, {45.589185200979209, 21.561002883286637, 24.779063015120467}},  // a ring above the bottom edge
        }},
    });
}

// Lamp 1 is sampled through one sweep of period 1 / 0.55 ≈ 1.82 s. At 0 and 1.9 the head is left
// of it and moving right, so only the dim 8% of the middle stop shows. Near 0.4 the head passes it
// going right; at 1.5 and 1.7 the head has passed back leftwards and the trail lights it.
TEST(EffectValues, Scanner) {
    // kOne dims to (3.2, 0, 0) and kTwo to 8% of blue, as ScannerDimColour checks; kNone draws its
    // head in (255, 31, 61).
    check_tables("scanner", {
        {kDefault, 1.0, {
            {1, 0.0, {20.400000000000002, 2.48, 4.8799999999999999}},
            {1, 0.4, {158.8535082944378, 151.50932614881259, 152.4929219718874}},
            {1, 0.6, {26.800755329884531, 9.3696791811698255, 11.704198308229829}},
            {1, 0.9, {21.14016089623702, 3.2766983355403765, 5.6691263570622477}},
            {1, 1.5, {83.125155011613458, 69.996437099457083, 71.754747534120881}},
            {1, 1.7, {29.483068161358979, 12.256881381527576, 14.563959968112137}},
            {1, 1.9, {20.400000000000002, 2.48, 4.8799999999999999}},
            {0, 7.77, {21.582220180780524, 3.7525244673942755, 6.1404301432942194}},
            {2, 61.25, {43.15770904932117, 26.976064318561736, 29.143248880717014}},
            {4, 20.0, {22.582322432596552, 4.8290198664930992, 7.2066943173105251}},
        }},
        {kDefault, 2.5, {
            {1, 0.24, {26.800755329884531, 9.3696791811698255, 11.704198308229829}},
            {1, 0.36, {21.14016089623702, 3.2766983355403765, 5.6691263570622477}},
        }},
        {kOne, 1.0, {
            {1, 0.4, {10.754155610267706, 18.885389025669266, 28.328083538503897}},
            {1, 0.6, {3.5492313223466412, 0.87307830586660218, 1.3096174587999032}},
        }},
        {kNone, 1.0, {
            {1, 0.4, {151.80440489573502, 18.295220618617101, 36.000272830182041}},
            {1, 0.6, {10.070034919287826, 0.84579460880827084, 1.6643055205582105}},
        }},
    });
}

// Lamp 0 at time 0 gives the first stop, white.
TEST(EffectValues, Gradient) {
    check_tables("gradient", {
        {kDefault, 1.0, {
            {0, 0.0, {255, 255, 255}},
            {1, 1.3, {255, 64.178120627916286, 89.734622329534631}},
            {2, 7.77, {242.50480523453456, 29.198367266374753, 57.919789197350383}},
            {3, 61.25, {144.12334339910126, 123.49512821753872, 127.62077125385123}},
        }},
        {kDefault, 2.5, {
            {4, 3.0, {255, 242.79273070909724, 244.42763284627171}},
        }},
    });
}

// Lamp 2 at 1.3 does not twinkle: 17.85 is 0.07 × 255, the base taken from the first stop.
TEST(EffectValues, Starlight) {
    // The speed 2.5 rows repeat speed 1 at 2.5 times the time: lamp 1 at 0.1 matches lamp 1 at
    // 0.25.
    check_tables("starlight", {
        {kDefault, 1.0, {
            {0, 0.05, {156.42526717587722, 25.534017555820306, 43.064095629935075}},
            {1, 0.25, {102.63270901666044, 22.551212833940902, 33.276413215555124}},
            {1, 0.1, {68.003127627773466, 20.630997800148521, 26.975479473491145}},
            {2, 21.75, {60.492999600663168, 20.214560171826779, 25.608994023903083}},
            {3, 33.45, {103.71915038099326, 22.611456156483499, 33.474093775837481}},
            {4, 5.0, {39.88952739591393, 0.089026455211577371, 8.0491266433520465}},
            {2, 1.3, {17.850000000000001, 17.850000000000001, 17.850000000000001}},
        }},
        {kDefault, 2.5, {
            {0, 0.02, {156.42526717587722, 25.534017555820306, 43.064095629935075}},
            {1, 0.1, {102.6327090166611, 22.551212833940937, 33.276413215555245}},
        }},
        {kOne, 1.0, {
            {0, 0.05, {9.8149187247609255, 19.629837449521851, 29.444756174282773}},
            {1, 0.1, {4.2668629099779425, 8.533725819955885, 12.800588729933828}},
            {2, 1.3, {1.1200000000000001, 2.2400000000000002, 3.3600000000000003}},
        }},
        {kNone, 1.0, {
            {0, 0.05, {149.58759331985019, 149.87855816478748, 151.62434723441143}},
            {1, 0.05, {44.229015332461216, 44.810796441559312, 48.301483096147884}},
            {2, 1.3, {1.3999999999999999, 2.1000000000000001, 6.2999999999999998}},
        }},
        {kDefault, 1.0, {
            {5, 155.431, {17.850000000000001, 17.850000000000001, 17.850000000000001}},  // just misses a twinkle
        }},
        {kTwo, 1.0, {
            {0, 0.05, {7.4196035459017136, 41.121849906642559, 112.19249967433451}},
            {1, 0.1, {14.075033404361138, 20.600009043359272, 40.604682709392812}},
        }},
    });
}

// Between strikes a lamp shows 0.03 of the middle stop (7.65, 0.93, 1.83); lamps 2 and 3 sit
// slightly above that.
TEST(EffectValues, Lightning) {
    // The last table walks lamp 6 through times 1.6 s apart. Only 4.85 and 9.65 show a strike; the
    // rest stay within 0.001 of the background.
    check_tables("lightning", {
        {kDefault, 1.0, {
            {1, 192.0, {205.21441714497971, 146.24406683801405, 154.14188161126839}},
            {4, 62.4, {189.23448748265676, 117.49239049353545, 127.10070705457846}},
            {0, 38.4, {7.6499999999999995, 0.92999999999999994, 1.8299999999999998}},
            {2, 1.3, {7.6568625826910939, 0.9308342747585252, 1.8316416374280657}},
            {3, 7.77, {7.6517999426713956, 0.93021881656005201, 1.8304305745213927}},
        }},
        {kDefault, 2.5, {
            {1, 76.8, {205.21441714497971, 146.24406683801405, 154.14188161126839}},
            {4, 24.96, {189.23448748265676, 117.49239049353545, 127.10070705457846}},
        }},
        {kOne, 1.0, {
            {1, 192.0, {40.255289936770602, 59.449740478196318, 93.12351810392164}},
            {4, 62.4, {45.182367214449208, 64.742556932783671, 101.91799367969703}},
            {2, 1.3, {3.6032294506781617, 4.8043059342375498, 7.6568625826910939}},
        }},
        {kNone, 1.0, {
            {1, 192.0, {169.67425066533525, 180.20467036300766, 205.21441714497971}},
            {4, 62.4, {145.9970629579631, 158.80815170602048, 189.23448748265676}},
            {2, 1.3, {3.6032294506781617, 4.8043059342375498, 7.6568625826910939}},
        }},
        {kDefault, 1.0, {
            {6, 200.08, {7.6499999999999995, 0.92999999999999994, 1.8299999999999998}},  // just misses a strike
            // the start of eight slots in a row, struck or not
            {6, 1.6500000000000001, {7.6499999999999995, 0.92999999999999994, 1.8299999999999998}},
            {6, 3.25, {7.6500000000002037, 0.93000000000002481, 1.8300000000000487}},
            {6, 4.8500000000000005, {62.979135113268995, 7.6562870137699566, 15.065597027095722}},
            {6, 6.45, {7.65032041699404, 0.93003895265417746, 1.8300766487711233}},
            {6, 8.05, {7.6500000052966302, 0.93000000064390409, 1.830000001267037}},
            {6, 9.650000000000002, {70.761440105422665, 8.6023711500709901, 16.927246456591302}},
            {6, 11.250000000000002, {7.6500000000796273, 0.93000000000968019, 1.8300000000190482}},
            {6, 12.850000000000001, {7.6499999999999995, 0.92999999999999994, 1.8299999999999998}},
        }},
    });
}

// Lamp 0 at 0 and lamp 3 at 7.77 show only the base: 0.06 × 255 = 15.3 in each channel.
TEST(EffectValues, Constellation) {
    // The kOne rows keep the single colour's 1:2:3 ratio, e.g. 10.952, 21.904, 32.856.
    check_tables("constellation", {
        {kDefault, 1.0, {
            {1, 50.7, {83.50258501528063, 19.374384101826635, 28.024342393827972}},
            {2, 89.3, {20.262420061795389, 15.625031268127607, 16.246110124422398}},
            {4, 20.8, {24.225438266341961, 13.749686868778813, 15.486200392328417}},
            {0, 0.0, {15.299999999999999, 15.299999999999999, 15.299999999999999}},
            {3, 7.77, {15.299999999999999, 15.299999999999999, 15.299999999999999}},
        }},
        {kDefault, 2.5, {
            {1, 20.28, {83.50258501528063, 19.374384101826635, 28.024342393827972}},
            {4, 8.32, {24.225438266341961, 13.749686868778813, 15.486200392328417}},
        }},
        {kOne, 1.0, {
            {1, 51.2, {10.952000091500008, 21.904000183000015, 32.856000274500019}},
            {4, 119.0, {10.230991868941253, 20.461983737882505, 30.692975606823758}},
            {0, 0.0, {0.95999999999999996, 1.9199999999999999, 2.8799999999999999}},
        }},
        {kNone, 1.0, {
            {1, 0.1, {36.307856934652442, 36.824859636934583, 39.926875850627454}},
            {4, 20.6, {23.749234751520206, 24.295926867946871, 27.57607956650687}},
            {0, 0.0, {1.2, 1.8, 5.4000000000000004}},
        }},
        {kTwo, 1.0, {
            {1, 50.7, {10.628023384841958, 24.877759670960842, 58.628726151002866}},
            {2, 89.3, {14.983249783289654, 8.8459720395507553, 3.9749046802866688}},
        }},
    });
}

// ---- Breathe: its own colour and period, no speed ----

TEST(EffectValues, BreatheOverOnePeriod) {
    // k = (1 - cos(2 pi t / T)) * 0.48 + 0.04: dim at the start, full at half the period.
    const double eighth[] = {0.04, 0.18058874503045715, 0.52, 0.85941125496954285, 1.0,
                             0.85941125496954285, 0.52, 0.18058874503045715, 0.04};
    EffectParams p;
    p.effect = "breathe";
    p.colors = kTwo;  // must be ignored
    p.speed = 3.0;    // must be ignored
    p.breathe = {0x00, 0xB4, 0xFF};
    // Two periods show that the shape scales with period_ms. colors and speed are set to values
    // that would change the result if breathe read them.
    for (const std::uint64_t period_ms : {4000u, 1000u}) {
        p.period_ms = period_ms;
        for (int i = 0; i <= 8; ++i) {
            // With period 4000 ms, t runs 8.0, 8.5 … 12.0, the eighths of the third cycle.
            const double t = 2.0 * period_ms / 1000.0 + i * period_ms / 8000.0;  // third cycle
            SCOPED_TRACE("period " + std::to_string(period_ms) + " eighth " + std::to_string(i));
            // i % 5 moves the sample across lamps to show position does not matter. Each channel
            // is the breathe colour times k: blue is 255 at i 4 and 255 × 0.04 = 10.2 at both
            // ends.
            expect_color(effect_color(p, kLamps[i % 5], t),
                         {0.0, 180.0 * eighth[i], 255.0 * eighth[i]});
        }
    }
}

// Every period below 300 ms acts as 300. At t 0 the colour is 0.04 of breathe: (4, 8, 10). At
// 0.15, half of 300 ms, it is full. At 0.075, a quarter period, k is 0.52: (52, 104, 130).
TEST(EffectEdges, BreathePeriodFloorIs300Ms) {
    EffectParams p;
    p.effect = "breathe";
    p.breathe = {100, 200, 250};
    for (const std::uint64_t period_ms : {0u, 1u, 299u}) {
        SCOPED_TRACE(period_ms);
        p.period_ms = period_ms;
        expect_color(effect_color(p, kLamps[0], 0.0), {4.0, 8.0, 10.0});
        expect_color(effect_color(p, kLamps[0], 0.15), {100.0, 200.0, 250.0});
        expect_color(effect_color(p, kLamps[0], 0.075), {52.0, 104.0, 130.0});
    }
}

// ---- Names ----

TEST(EffectEdges, UnknownNamesGiveWhite) {
    // Names match exactly: differences in case or spacing, prefixes and longer words all fall back
    // to white.
    EffectParams p;
    p.colors = kTwo;
    for (const char* name : {"", "Wave", "STATIC", "waves", "stati", "constellation ", " fire",
                             "nothing"}) {
        SCOPED_TRACE(name);
        p.effect = name;
        EXPECT_EQ(effect_color(p, kLamps[1], 1.3), kWhite);
    }
    // The string holds five bytes, the last a NUL, and still does not equal "fire".
    p.effect = std::string("fire\0", 5);  // same bytes plus one: not the same name
    EXPECT_EQ(effect_color(p, kLamps[1], 1.3), kWhite);
}

TEST(EffectEdges, EveryNameIsKnown) {
    // With orange and blue (and orange for breathe) no effect can honestly give white.
    EffectParams p;
    p.colors = kTwo;
    p.wave_colors = kTwo;
    p.breathe = {0xFF, 0x80, 0x00};
    for (const char* name : {"wave", "haze", "rain", "warp", "fire", "lava", "tide", "prism", "cycle",
                             "comet", "ember", "static", "aurora", "splash", "breathe", "scanner",
                             "gradient", "starlight", "lightning", "constellation"}) {
        SCOPED_TRACE(name);
        p.effect = name;
        // All twenty names are checked at every lamp at t 1.3; a white result would mean a name
        // fell through to the unknown-name case.
        for (const LampSpot& spot : kLamps) EXPECT_NE(effect_color(p, spot, 1.3), kWhite);
    }
}

// ---- Colour-list fallbacks ----

TEST(EffectEdges, StaticIsTheFirstColourOrWhite) {
    EffectParams p;
    p.effect = "static";
    p.speed = 0.0;
    // Static ignores lamp, time and speed. With kOne every spot at 0, 1.3 and 1e6 gets (16, 32,
    // 48), and with kNone white.
    for (const LampSpot& spot : kLamps) {
        for (const double t : {0.0, 1.3, 1e6}) {
            p.colors = kOne;
            EXPECT_EQ(effect_color(p, spot, t), (Color{16, 32, 48}));
            p.colors = kNone;
            EXPECT_EQ(effect_color(p, spot, t), kWhite);
        }
    }
}

TEST(EffectEdges, CycleWithOneOrNoColour) {
    EffectParams p;
    p.effect = "cycle";
    // With one colour or none there is nothing to cycle between, so every time gives the same
    // constant.
    for (const double t : {0.0, 4.2, 8.33, 99.0}) {
        p.colors = kOne;
        EXPECT_EQ(effect_color(p, kLamps[2], t), (Color{16, 32, 48}));
        p.colors = kNone;
        EXPECT_EQ(effect_color(p, kLamps[2], t), kWhite);
    }
}

TEST(EffectEdges, LavaFallbacks) {
    // Lamp 4 at t = 0.05 sits inside a blob (h = 1): the hot end shows alone.
    EffectParams p;
    p.effect = "lava";
    p.colors = kOne;
    expect_color(effect_color(p, kLamps[4], 0.05), {16, 32, 48});
    // Lamp 0 at t = 7.77 is far from every blob (h = 0): the dark colour shows alone.
    for (const auto* colors : {&kOne, &kTwo, &kNone}) {
        p.colors = *colors;
        expect_color(effect_color(p, kLamps[0], 7.77), {7.5, 0, 2.5});
    }
    p.colors = kDefault;
    // With three stops the dark end is a quarter of the third: (40, 0, 8) / 4 = (10, 0, 2).
    expect_color(effect_color(p, kLamps[0], 7.77), {10, 0, 2});
}

TEST(EffectEdges, ScannerDimColour) {
    // At t = 0 the head is at nx = 0 and moves right; lamp 1 (nx 0.37) is ahead of it: dim only.
    EffectParams p;
    p.effect = "scanner";
    p.colors = kOne;
    // With one colour the dim is (3.2, 0, 0), not a fraction of (16, 32, 48); with kTwo it is 0.08
    // of the second colour.
    expect_color(effect_color(p, kLamps[1], 0.0), {3.2, 0, 0});
    p.colors = kTwo;
    expect_color(effect_color(p, kLamps[1], 0.0), {0, 64 * 0.08, 192 * 0.08});
    p.colors = kNone;
    // Lamp 0 sits at nx 0, where the head is at t 0.
    expect_color(effect_color(p, kLamps[0], 0.0), {255, 31, 61});  // the head, in the default colour
}

TEST(EffectEdges, StarBasesWithoutTwinkle) {
    // Lamp 2 at t = 1.3 does not twinkle in either effect (see the value tables).
    EffectParams p;
    p.colors = kOne;
    p.effect = "starlight";
    // Starlight's base is 0.07 of the single colour and constellation's 0.06. With no colours each
    // has its own fixed, mostly blue base.
    expect_color(effect_color(p, kLamps[2], 1.3), {16 * 0.07, 32 * 0.07, 48 * 0.07});
    p.effect = "constellation";
    expect_color(effect_color(p, kLamps[0], 0.0), {16 * 0.06, 32 * 0.06, 48 * 0.06});
    p.colors = kNone;
    p.effect = "starlight";
    expect_color(effect_color(p, kLamps[2], 1.3), {1.4, 2.1, 6.3});
    p.effect = "constellation";
    expect_color(effect_color(p, kLamps[0], 0.0), {1.2, 1.8, 5.4});
}

TEST(EffectEdges, OneColourStarsTwinkleInThatColour) {
    // A twinkle lies on the line from the base (a fraction of c0) to c0: every channel keeps c0's
    // proportions.
    EffectParams p;
    p.colors = kOne;
    for (const auto& [effect, lamp, t] : {std::tuple{"starlight", 0, 0.05}, {"starlight", 1, 0.1},
                                          {"constellation", 1, 51.2}, {"constellation", 4, 119.0}}) {
        SCOPED_TRACE(effect);
        p.effect = effect;
        const Color c = effect_color(p, kLamps[lamp], t);
        // The twinkle must rise above starlight's base (16 × 0.07 = 1.12); the 1e-9 bounds then
        // check g = 2r and b = 3r.
        EXPECT_GT(c.r, 16 * 0.07);
        EXPECT_NEAR(c.g, 2 * c.r, 1e-9);
        EXPECT_NEAR(c.b, 3 * c.r, 1e-9);
    }
}

// ---- Speed ----

TEST(EffectEdges, SpeedFloorIsFiveHundredths) {
    // Zero, negative, below the floor, minus infinity and NaN all must act as 0.05.
    const double slow[] = {0.0, -3.0, 0.01, -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
    EffectParams p;
    p.colors = kDefault;
    // The list leaves out wave, static and breathe.
    for (const char* name : {"haze", "rain", "warp", "fire", "lava", "tide", "prism", "cycle",
                             "comet", "ember", "aurora", "splash", "scanner", "gradient",
                             "starlight", "lightning", "constellation"}) {
        p.effect = name;
        for (const LampSpot& spot : kLamps) {
            for (const double t : {3.0, 47.5}) {
                p.speed = 0.05;
                const Color floor = effect_color(p, spot, t);
                for (const double speed : slow) {
                    SCOPED_TRACE(std::string(name) + " speed " + std::to_string(speed));
                    p.speed = speed;
                    // EXPECT_EQ, not a tolerance: each slow speed must give bit for bit the colour
                    // of 0.05.
                    EXPECT_EQ(effect_color(p, spot, t), floor);
                }
            }
        }
    }
}

// ---- Wave: direction, symmetry and its own parameters ----

TEST(EffectEdges, WaveIgnoresSpeedAndFloorsLength) {
    // Speeds 1 and 7 must match. Lengths 0.5, 0, -4 and NaN must all give the 1 cm colour.
    EffectParams p = wave_params();
    for (const LampSpot& spot : kLamps) {
        p.speed = 1.0;
        p.wave_length_cm = 1.0;
        const Color one_cm = effect_color(p, spot, 2.3);
        p.speed = 7.0;
        EXPECT_EQ(effect_color(p, spot, 2.3), one_cm);
        p.speed = 0.0;
        for (const double length : {0.5, 0.0, -4.0, std::numeric_limits<double>::quiet_NaN()}) {
            p.wave_length_cm = length;
            EXPECT_EQ(effect_color(p, spot, 2.3), one_cm);
        }
    }
}

// Wave reads only dx and dy from a spot, so only those are set.
LampSpot at(double dx, double dy) {
    LampSpot s;
    s.dx = dx;
    s.dy = dy;
    return s;
}

TEST(EffectEdges, WaveMovesOutwardsAndBackWhenReversed) {
    // What a lamp shows now, a lamp 5 cm/s * 0.7 s farther out (or nearer in, reversed) shows 0.7 s
    // later; and one full cycle (12 cm at 5 cm/s) takes 2.4 s.
    EffectParams p = wave_params();
    p.wave_colors = {{0xFF, 0, 0}, {0, 0xFF, 0}, {0, 0, 0xFF}};
    // 3.5 cm, the distance the wave travels in 0.7 s.
    const double step = 5.0 * 0.7;
    for (const char* mode : {"horizontal", "vertical", "radial"}) {
        p.wave_mode = mode;
        const bool vertical = std::string(mode) == "vertical";
        // Vertical mode offsets along dy with dx held at 3, which must not matter. The others
        // offset along dx with dy 0, so the radial distance is |d|.
        const auto spot = [&](double d) { return vertical ? at(3.0, d) : at(d, 0.0); };
        for (const double d : {0.5, 4.0, 9.25}) {
            SCOPED_TRACE(std::string(mode) + " d " + std::to_string(d));
            p.wave_reverse = false;
            const Color now = effect_color(p, spot(d), 1.1);
            expect_color(effect_color(p, spot(d + step), 1.8), now);
            // The offset -d - step mirrors d + step through the centre.
            expect_color(effect_color(p, spot(-d - step), 1.8), now);  // mirrored about the centre
            expect_color(effect_color(p, spot(d), 1.1 + 2.4), now);
            p.wave_reverse = true;
            // Reversed, the colour at d + step reaches d 0.7 s later, so the wave moves inwards.
            const Color back = effect_color(p, spot(d + step), 1.1);
            expect_color(effect_color(p, spot(d), 1.8), back);
        }
    }
}

// ---- Other periodic effects over their period ----

TEST(EffectEdges, ScannerHeadSweepsRightThenLeft) {
    // Period 1 / 0.55 s: the head starts at nx 0, reaches nx 1 at half the period; the trail lies
    // on the side it has left.
    EffectParams p;
    p.effect = "scanner";
    p.colors = kTwo;
    p.speed = 2.0;
    // At speed 2 the period is 1 / 1.1 ≈ 0.909 s.
    const double period = 1 / (0.55 * 2.0);
    const Color main{255, 128, 0};
    for (int i = 0; i < 8; ++i) {
        const double t = 3 * period + i * period / 8;
        // head = 0.5 - 0.5 cos(2π i / 8): 0 at i 0, 0.5 at i 2, 1 at i 4.
        const double head = 0.5 - std::cos(2 * M_PI * i / 8) * 0.5;
        SCOPED_TRACE(i);
        LampSpot s;
        s.nx = head;
        expect_color(effect_color(p, s, t), main);
        // At i 0 and 4 the head is at an end and turning, so neither side is the one it has left.
        if (i == 0 || i == 4) continue;
        const double back = i < 4 ? -0.1 : 0.1;  // moving right until half the period
        s.nx = head + back;
        // A spot 0.1 behind the head gets a trail weight of 0.6 × e^(−0.1/0.12) ≈ 0.26. The core
        // weight at that distance is e^(−0.01/0.0025) = e^−4 ≈ 0.018. Behind the head the larger
        // weight wins; ahead, only the core lights the lamp.
        const double trail = 0.6 * std::exp(0.1 / -0.12);
        const double core = std::exp(0.01 / -0.0025);
        const Color dim{0, 64 * 0.08, 192 * 0.08};
        expect_color(effect_color(p, s, t), mix(dim, main, std::max(core, trail)));
        s.nx = head - back;
        expect_color(effect_color(p, s, t), mix(dim, main, core));
    }
}

TEST(EffectEdges, PrismAndCycleRepeatOverTheirPeriods) {
    EffectParams p;
    p.colors = kDefault;
    p.speed = 1.5;
    // At speed 1.5 the periods are ≈ 5.56 s for prism, ≈ 11.1 s for cycle and ≈ 13.3 s for
    // gradient; gradient is checked too, though the test's name leaves it out.
    for (const auto& [name, period] : {std::pair{"prism", 1 / (0.12 * 1.5)},
                                       std::pair{"cycle", 1 / (0.06 * 1.5)},
                                       std::pair{"gradient", 1 / (0.05 * 1.5)}}) {
        p.effect = name;
        for (const LampSpot& spot : kLamps) {
            for (const double t : {0.3, 2.0, 5.1}) {
                SCOPED_TRACE(std::string(name) + " t " + std::to_string(t));
                const Color c = effect_color(p, spot, t);
                expect_color(effect_color(p, spot, t + period), c);
            }
        }
    }
    // The hue wheel slides towards smaller nx: red at nx 0 turns magenta (h just below 6), not
    // yellow.
    p.effect = "prism";
    p.speed = 1.0;
    const Color later = effect_color(p, kLamps[0], 0.5);
    // Exact checks: red stays fully on and green fully off, so the hue has moved down from 6
    // rather than up from 0.
    EXPECT_EQ(later.r, 255);
    EXPECT_EQ(later.g, 0);
    EXPECT_GT(later.b, 0);
}

// ---- Shared helpers ----

TEST(Hash, GoldenValues) {
    // Golden hash32 outputs, including 0 hashing to 0.
    const std::pair<std::uint32_t, std::uint32_t> golden[] = {
        {0x0u, 0u},
        {0x1u, 3979630085u},
        {0x2u, 65356255u},
        {0x80000000u, 318042553u},
        {0xffffffffu, 624041220u},
        {0x3039u, 598692909u},
        {0x9e3779b1u, 543097909u},
    };
    for (const auto& [x, want] : golden) {
        SCOPED_TRACE(x);
        EXPECT_EQ(hash32(x), want);
        // unit_hash equals hash32 divided by 2^32 - 1, compared exactly, so input 0 gives exactly
        // 0.0.
        EXPECT_EQ(unit_hash(x), want / 4294967295.0);
    }
    // 3979630085 / 4294967295 ≈ 0.92658.
    EXPECT_DOUBLE_EQ(unit_hash(1), 0.92657983441059011);
}

TEST(ValueNoise, LatticeMidpointsAndLimits) {
    // seed 7, f 4: t = 0.75 is the lattice point k = 3.
    EXPECT_DOUBLE_EQ(value_noise(7, 0.75, 4), 0.95646620890043355);
    // 0.875 × 4 = 3.5, halfway between lattice points 3 and 4.
    EXPECT_DOUBLE_EQ(value_noise(7, 0.875, 4), 0.54521774164056813);
    // Negative lattice values count as 0.
    EXPECT_DOUBLE_EQ(value_noise(7, -0.3, 1), 0.36215157062796682);
    // Beyond 2^32 - 1 the lattice value saturates, and k + 1 wraps to 0.
    EXPECT_DOUBLE_EQ(value_noise(7, 5e9, 1), 0.48115848924060317);
    // At the midpoint the result is the plain average of the two lattice values, so the blend
    // weight there is one half; the second term is the value at the wrapped k of 0.
    EXPECT_DOUBLE_EQ(value_noise(7, 5e9 + 0.5, 1), (0.48115848924060317 + 0.48013257758694994) / 2);
}

TEST(ValueNoise, ContinuousAndLatticeValuedAtMultiplesOfThePeriod) {
    const std::uint32_t seed = 41;
    const double f = 7.0;
    // Rebuilds the key the lattice values are expected to use; the uint32_t products wrap mod
    // 2^32.
    const std::uint32_t h = (seed * 0x9E3779B1u) ^ 0x27D4EB2Fu;
    // From k = 1: the times are never negative, and below 0 the lattice value saturates at 0.
    for (std::uint32_t k = 1; k < 40; ++k) {
        SCOPED_TRACE(k);
        const double t = k / f;
        // At t = k / f the noise must equal that lattice value to 1e-12.
        EXPECT_NEAR(value_noise(seed, t, f), unit_hash(h ^ (k * 0x85EBCA77u)), 1e-12);
        // Values 1e-9 either side of a lattice point differ by at most 1e-6, so there is no jump
        // at the point.
        EXPECT_NEAR(value_noise(seed, t - 1e-9, f), value_noise(seed, t + 1e-9, f), 1e-6);
        const double v = value_noise(seed, t + 0.3 / f, f);
        // 0.3 of the way between lattice points, the value stays within [0, 1].
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
    }
}

TEST(Gradients, LinearEndsAndInside) {
    // Stops sit evenly over [0, 1], and the position is clamped at both ends. Empty gives white
    // and one colour gives that colour.
    EXPECT_EQ(gradient_sample(kNone, 0.5), kWhite);
    EXPECT_EQ(gradient_sample(kOne, 0.9), (Color{16, 32, 48}));
    // Exactly 1.0 must give the last stop, not step past it.
    EXPECT_EQ(gradient_sample(kDefault, 1.0), (Color{40, 0, 8}));  // exactly the last stop
    EXPECT_EQ(gradient_sample(kDefault, 7.0), (Color{40, 0, 8}));
    // Positions below 0 clamp to the first stop.
    EXPECT_EQ(gradient_sample(kDefault, -3.0), kWhite);
    EXPECT_EQ(gradient_sample(kDefault, 0.0), kWhite);
    // 0.25 is halfway from white to (255, 31, 61): (255, 143, 158).
    expect_color(gradient_sample(kDefault, 0.25), {255, 143, 158});
    expect_color(gradient_sample(kDefault, 0.5), {255, 31, 61});
    // 0.8 is 0.6 of the way from the middle stop to the last: green 31 − 0.6 × 31 = 12.4.
    expect_color(gradient_sample(kDefault, 0.8), {126, 12.4, 29.2});
    // kTwo at 0.75: 255 × 0.25 = 63.75, 128 × 0.25 + 64 × 0.75 = 80, 192 × 0.75 = 144.
    expect_color(gradient_sample(kTwo, 0.75), {63.75, 80, 144});
}

TEST(Gradients, CyclicWrapsWithACosineBlend) {
    // n stops sit at i / n, and the last blends back into the first over the final 1/n, so 1.0 and
    // 0.0 agree.
    EXPECT_EQ(cyclic_gradient_sample(kNone, 0.5), kWhite);
    EXPECT_EQ(cyclic_gradient_sample(kOne, -7.25), (Color{16, 32, 48}));
    EXPECT_EQ(cyclic_gradient_sample(kDefault, 1.0), cyclic_gradient_sample(kDefault, 0.0));
    EXPECT_EQ(cyclic_gradient_sample(kDefault, 0.0), kWhite);
    // Halfway between stops the cosine blend is exactly one half; the last blends into the first.
    expect_color(cyclic_gradient_sample(kDefault, 1.0 / 6), {255, 143, 158});
    // 5/6 is halfway from the third stop back to the first: (147.5, 127.5, 131.5).
    expect_color(cyclic_gradient_sample(kDefault, 5.0 / 6), {147.5, 127.5, 131.5});
    // For kTwo, 0.25 is halfway from orange to blue and 0.75 halfway from blue to orange, which
    // gives the same colour.
    expect_color(cyclic_gradient_sample(kTwo, 0.25), {127.5, 96, 96});
    expect_color(cyclic_gradient_sample(kTwo, 0.75), {127.5, 96, 96});
    // 0.3 is 0.9 of the way from white to the middle stop. The weight is (1 − cos 0.9π)/2 ≈
    // 0.9755, so green is 255 − 224 × 0.9755 ≈ 36.48.
    expect_color(cyclic_gradient_sample(kDefault, 0.3), {255, 36.48167017494282, 65.747517919370125});
    expect_color(cyclic_gradient_sample(kDefault, 0.9), {210.68691462144088, 202.44261966729036, 204.09147865812045});
    for (const double t : {0.1, 0.45, 0.9}) {
        SCOPED_TRACE(t);
        // Shifts by whole turns either way give the same colour.
        expect_color(cyclic_gradient_sample(kDefault, t - 1), cyclic_gradient_sample(kDefault, t));
        expect_color(cyclic_gradient_sample(kDefault, t + 3), cyclic_gradient_sample(kDefault, t));
    }
    // A tiny negative t lands on u = 1 after the wrap and must still pick the first stop.
    expect_color(cyclic_gradient_sample(kDefault, -1e-300), kWhite);
}

TEST(EffectEdges, NegativeAndNaNSectorsCountAsSectorZero) {
    // Angles below -pi (not produced by atan2, but accepted) and NaN fall into sector 0 like -pi.
    EffectParams p;
    p.effect = "warp";
    p.colors = kDefault;
    LampSpot s = kLamps[1];
    // Just above -π, which lies in sector 0.
    s.angle = -M_PI + 1e-3;
    const Color first = effect_color(p, s, 2.0);
    // -4.2 lies below -π, a value atan2 never returns.
    s.angle = -4.2;
    EXPECT_EQ(effect_color(p, s, 2.0), first);
    s.angle = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(effect_color(p, s, 2.0), first);
    s.angle = -M_PI + 0.3;  // sector 1: a different streak
    // This places the boundary of sector 0 between −π + 0.001 and −π + 0.3.
    EXPECT_NE(effect_color(p, s, 2.0), first);
}

}  // namespace
}  // namespace tavrin::effects
