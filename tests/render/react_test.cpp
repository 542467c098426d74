/*
 * Checks the reactive layer of the render loop. Key presses and clicks queued through inputs
 * become presses, heat or ripples in loop->react_state(). Each pass() expires these against the
 * fake clock and composes them into the colours the test lamps receive. Each case builds a fresh
 * loop through start_with, pushes input, calls pass() and advances the clock, so a colour checked
 * after a pass is the frame that pass sent. Expiry is also tested directly through
 * render::expire_reactions on a hand-built ReactState.
 */
#include <cmath>

#include <fmt/format.h>

#include "loop_fixture.h"

namespace tavrin::testing {
namespace {

using render::LampKey;

// Colours that default profile parameters are expected to give: a white base, a red reaction,
// black for base_off keys that have no colour, and the lock layer's colour.
const platform::LampColor kWhite = lamp_rgb(255, 255, 255);
const platform::LampColor kRed = lamp_rgb(255, 0, 0);
const platform::LampColor kBlack = lamp_rgb(0, 0, 0);
const platform::LampColor kLock = lamp_rgb(0x00, 0x3C, 0xFF);

class ReactTest : public LoopTest {
protected:
    // Replaces the lamp system before adding devices, so each case gets new device objects with no
    // colours or counts left from the previous case. The first pass then sends the base frame
    // every test starts from.
    void start_with(settings::ProfileParams p) {
        lamps = std::make_shared<TestLampSystem>();
        add_keyboard_and_mouse();
        start(one_base_profile(std::move(p)));
        loop->pass();  // first frame, no time passes
    }
    std::size_t keyboard_presses() const {
        std::size_t n = 0;
        // Counts presses on device index 0, which the keyboard occupies in these tests. A click
        // lights mouse lamps only, so a non-zero count here would mean a click reached the
        // keyboard.
        for (const auto& [key, when] : loop->react_state().presses) n += key.device == 0;
        return n;
    }
};

TEST_F(ReactTest, ClicksFlashEveryMouseLampOnceAndOnlyWhileReactive) {
    struct Case {
        const char* name;
        bool reactive, mouse_react;
        std::uint32_t clicks;
        bool flashes;
    };
    // There is one press per mouse lamp however many clicks come: three clicks still give the 2
    // presses of the two-lamp mouse. reactive=false silences the mouse even with mouse_react on.
    const Case cases[] = {
        {"three clicks", true, true, 3, true},
        {"one click", true, true, 1, true},
        {"no click", true, true, 0, false},
        {"mouse reactions off", true, false, 3, false},
        {"reactive off governs the mouse too", false, true, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings::ProfileParams p;
        p.reactive = c.reactive;
        p.mouse_react = c.mouse_react;
        start_with(p);
        for (std::uint32_t i = 0; i < c.clicks; ++i) inputs::add_click();
        loop->pass();
        EXPECT_EQ(loop->react_state().presses.size(), c.flashes ? 2u : 0u);
        EXPECT_EQ(keyboard_presses(), 0u);
        // Both mouse lamps turn red on the pass that takes the clicks, while Esc on the keyboard
        // keeps the base white.
        EXPECT_EQ(mouse->color(0), c.flashes ? kRed : kWhite);
        EXPECT_EQ(mouse->color(1), c.flashes ? kRed : kWhite);
        EXPECT_EQ(key_color("Esc"), kWhite);
        // The mouse's own duration: gone after mouse_react_ms.
        clock->advance(1000ms);
        loop->pass();
        // An age equal to the mouse duration already expires, as ReactExpiry shows, so the list is
        // empty after exactly 1000 ms.
        EXPECT_TRUE(loop->react_state().presses.empty());
    }
}

TEST_F(ReactTest, KeysInExcludedOrUnnamedForegroundDoNotReact) {
    struct Case {
        const char* name;
        std::vector<std::string> exclude;
        std::optional<std::string> foreground;
        bool reacts;
    };
    const std::vector<std::string> kDefault = settings::ProfileParams{}.react_exclude;  // brave.exe
    const Case cases[] = {
        {"ordinary application", kDefault, "/usr/bin/gedit", true},
        {"excluded by default", kDefault, "/opt/brave/brave.exe", false},
        {"foreground cannot be named", kDefault, std::nullopt, false},
        {"no foreground window", kDefault, "", true},
        // Excluded names follow the profiles' rule: an exe also covers the native program without ".exe".
        {"the native program of an excluded exe", kDefault, "/usr/bin/brave", false},
        {"its file name in another case", kDefault, "/usr/bin/Brave", false},
        {"nor a program whose name merely ends in it", kDefault, "/usr/bin/mybrave", true},
        {"nor one with another ending", kDefault, "/usr/bin/brave.sh", true},
        {"a plain name covers that program", {"foo"}, "/usr/bin/foo", false},
        {"but not its Windows exe", {"foo"}, "/games/foo.exe", true},
        {"the ending alone names no program", {".exe"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The foreground is set before start_with, so the first pass already knows it. nullopt
        // means the name could not be read, which blocks reactions; an empty name (no window) does
        // not.
        desktop->set_foreground(c.foreground);
        settings::ProfileParams p;
        p.react_exclude = c.exclude;
        start_with(p);
        inputs::push_key('A');
        loop->pass();
        EXPECT_EQ(keyboard_presses(), c.reacts ? 1u : 0u);
        EXPECT_EQ(key_color("A"), c.reacts ? kRed : kWhite);
    }
}

TEST_F(ReactTest, FadeShowsTheReactionColourAndEasesBack) {
    start_with({});  // "fade", react_ms 3500
    inputs::push_key('A');
    EXPECT_EQ(loop->pass(), 80ms);  // react_frame_ms while a press fades
    EXPECT_EQ(key_color("A"), kRed);
    EXPECT_EQ(key_color("S"), kWhite);
    // The log line maps virtual key 65, the code of 'A', to the reference index of the lamp it
    // lit.
    EXPECT_EQ(log_count(fmt::format("reaktivni: vk=65 -> LED [{}]", reference_index("A"))), 1);

    // Halfway through the 3500 ms fade, s = 1750 / 3500 = 0.5 gives smoothstep 0.5. Green and blue
    // go halfway from 0 to 255, which is 127.5, rounded to 128.
    clock->advance(1750ms);
    loop->pass();
    EXPECT_EQ(key_color("A"), lamp_rgb(255, 128, 128));  // halfway: smoothstep(0.5) = 0.5
    // At 3499 ms, s is within 1/3500 of 1, so the eased weight rounds green to 255 although the
    // press has not yet expired.
    clock->advance(1749ms);
    loop->pass();
    const platform::LampColor nearly = key_color("A");
    EXPECT_EQ(nearly.g, 255);

    // The expiring pass composes nothing; the 2-s re-send shows the base.
    const int calls = keyboard->color_calls();
    // At 3500 ms the press is exactly react_ms old and is dropped. The pass sends nothing and
    // sleeps until the foreground check due 5 s after the start, 1500 ms away.
    clock->advance(1ms);
    EXPECT_EQ(loop->pass(), 1500ms + kTick);  // nothing moves: until the foreground safety check
    EXPECT_TRUE(loop->react_state().presses.empty());
    EXPECT_EQ(keyboard->color_calls(), calls);
    // The last frame went out at 3499 ms. 2001 ms more puts the clock at 5501 ms, past the 2 s
    // re-send point, so the still frame is sent again in plain white.
    clock->advance(2001ms);
    loop->pass();
    EXPECT_EQ(key_color("A"), kWhite);

    // The note of the first key is written once in the loop's life.
    inputs::push_key('S');
    loop->pass();
    EXPECT_EQ(log_count_prefix("reaktivni: "), 1);
}

TEST_F(ReactTest, PressEasesAlongASmoothstepOverItsDeviceDurationOfAtLeast50Ms) {
    struct Case {
        const char* name;
        bool mouse;  // a click on the mouse, else the key A
        std::uint64_t react_ms, mouse_react_ms;
        int age_ms;
        std::uint8_t gb;  // 255 * w, w = s * s * (3 - 2s)
    };
    // Durations under 50 ms are stretched to 50. A 20 ms duration at age 10 gives s = 10 / 50 =
    // 0.2, then 255 * 0.104 = 26.5, rounded to 27. A quarter of the duration gives 255 * 0.15625 =
    // 39.8, rounded to 40.
    const Case cases[] = {
        {"quarter of the key's 3500 ms", false, 3500, 1000, 875, 40},     // s 0.25: w 0.15625
        {"20 ms key eases over 50 ms", false, 20, 1000, 10, 27},          // s 0.2: w 0.104
        {"quarter of the mouse's 1000 ms", true, 3500, 1000, 250, 40},
        {"20 ms click eases over 50 ms", true, 3500, 20, 10, 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings::ProfileParams p;
        p.react_ms = c.react_ms;
        p.mouse_react_ms = c.mouse_react_ms;
        start_with(p);
        if (c.mouse)
            inputs::add_click();
        else
            inputs::push_key('A');
        // The first pass records the press at full red. The clock then advances by the case's age,
        // and the second pass composes the eased colour.
        loop->pass();
        clock->advance(std::chrono::milliseconds(c.age_ms));
        loop->pass();
        const platform::LampColor got = c.mouse ? mouse->color(0) : key_color("A");
        EXPECT_EQ(got, lamp_rgb(255, c.gb, c.gb));
    }
}

TEST(ReactExpiry, PressLastsTheDurationOfItsDevice) {
    struct Case {
        const char* name;
        std::uint64_t device;  // 0 keyboard, 1 mouse, 5 past the device list
        int age_ms;
        bool kept;
    };
    // A press is dropped once its age reaches the duration: 3499 ms keeps it and 3500 ms drops it.
    // Device 5 lies past the two-entry keyboards list and falls back to react_ms.
    const Case cases[] = {
        {"keyboard before react_ms", 0, 3499, true},   {"keyboard at react_ms", 0, 3500, false},
        {"mouse before mouse_react_ms", 1, 999, true}, {"mouse at mouse_react_ms", 1, 1000, false},
        {"unknown device keeps react_ms", 5, 3499, true}, {"unknown device at react_ms", 5, 3500, false},
    };
    const render::RenderParams params;  // react_ms 3500, mouse_react_ms 1000
    // keyboards[i] tells whether device i is a keyboard. Index 0 (true) uses react_ms and index 1
    // (false) uses mouse_react_ms.
    const std::vector<bool> keyboards = {true, false};
    const platform::Instant pressed{std::chrono::hours(1)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        render::ReactState state(pressed);
        state.presses[LampKey{c.device, 0}] = pressed;
        render::expire_reactions(state, keyboards, params, pressed + std::chrono::milliseconds(c.age_ms));
        EXPECT_EQ(state.presses.size(), c.kept ? 1u : 0u);
    }
}

TEST_F(ReactTest, ZeroReactionTimeDropsPressesAtOnceButRipplesLive300Ms) {
    settings::ProfileParams p;
    p.react_ms = 0;
    // With react_ms 0, the press expires in the same pass that records it, so A stays white.
    start_with(p);
    inputs::push_key('A');
    loop->pass();
    EXPECT_TRUE(loop->react_state().presses.empty());
    EXPECT_EQ(key_color("A"), kWhite);

    // Ripples keep a minimum life of 300 ms. With react_ms still 0, one ripple survives 299 ms and
    // is gone at 300 ms.
    edit_settings([](settings::Settings& s) {
        s.profiles[0].params.react_ms = 0;
        s.profiles[0].params.react_style = "ripple";
    });
    loop->pass();
    inputs::push_key('A');
    loop->pass();
    EXPECT_EQ(loop->react_state().ripples.size(), 1u);
    clock->advance(299ms);
    loop->pass();
    EXPECT_EQ(loop->react_state().ripples.size(), 1u);
    clock->advance(1ms);
    loop->pass();
    EXPECT_TRUE(loop->react_state().ripples.empty());
}

TEST_F(ReactTest, HeatmapWarmsTowardsPaleYellowAndCools) {
    settings::ProfileParams p;
    p.react_style = "heatmap";
    start_with(p);
    // Heat is stored per LampKey: keyboard device 0 plus the lamp's reference index.
    const LampKey a{0, reference_index("A")};
    const LampKey s{0, reference_index("S")};

    inputs::push_key('A');
    for (int i = 0; i < 4; ++i) inputs::push_key('S');
    // Each press adds 0.3 heat. One press gives 0.3; four give 1.2, which is capped at 1.0. The
    // heatmap style makes no press entries.
    loop->pass();
    EXPECT_DOUBLE_EQ(loop->react_state().heat.at(a), 0.3);
    EXPECT_DOUBLE_EQ(loop->react_state().heat.at(s), 1.0);
    const double w = std::pow(0.3, 0.7);  // about 0.43 towards the reaction colour
    EXPECT_EQ(key_color("A"), lamp_rgb(255, std::uint8_t(std::lround(255 * (1 - w))),
                                       std::uint8_t(std::lround(255 * (1 - w)))));
    // Full heat shows the pale yellow end colour itself.
    EXPECT_EQ(key_color("S"), lamp_rgb(255, 240, 170));
    EXPECT_TRUE(loop->react_state().presses.empty());

    // Between the two: at 0.9 the target is a = 0.25 / 0.35 of the way to the pale yellow,
    // (255, 171.4, 121.4), and the key goes 0.9^0.7 = 0.929 of the way there from white.
    for (int i = 0; i < 3; ++i) inputs::push_key('D');
    loop->pass();
    EXPECT_EQ(key_color("D"), lamp_rgb(255, 177, 131));

    // Three reaction durations bring the heat to 1/e; the duration is at least 300 ms.
    struct Case {
        std::uint64_t react_ms;
        platform::Duration three_durations;
    };
    // Three durations bring the heat to 1/e. For react_ms 3500 that is 3 * 3500 = 10 500 ms.
    // react_ms 100 is raised to the 300 ms floor, giving 3 * 300 = 900 ms.
    for (const Case& c : {Case{3500, 10'500ms}, Case{100, 900ms}}) {
        SCOPED_TRACE(c.react_ms);
        p.react_ms = c.react_ms;
        // p still carries react_style heatmap from above; only react_ms changes between the cases.
        start_with(p);
        for (int i = 0; i < 4; ++i) inputs::push_key('A');
        loop->pass();
        ASSERT_DOUBLE_EQ(loop->react_state().heat.at(a), 1.0);
        clock->advance(c.three_durations);
        loop->pass();
        EXPECT_NEAR(loop->react_state().heat.at(a), std::exp(-1.0), 1e-9);
        // A further minute leaves the heat far below any visible level (about e^-6.7 for the slow
        // case). The entry is then removed rather than kept.
        clock->advance(60s);
        loop->pass();
        EXPECT_TRUE(loop->react_state().heat.empty());
    }
}

TEST_F(ReactTest, RipplesLightTheirRingCrossAndBlot) {
    struct Case {
        const char* style;
        int age_ms;
        const char* key;
        double m;  // expected ripple light on that key, from the ring formulas
    };
    const Case cases[] = {
        // ring radius 26 cm/s * 0.25 s = 6.5 cm; K lies 5.7 cm from G: (1 - 0.25/3.5) * exp(-0.8^2/3)
        {"ripple", 250, "K", 0.9285714 * std::exp(-0.64 / 3)},
        {"ripple", 250, "G", 1 - 0.25 / 1.75},  // the key's own lamp fades in half the time
        {"ripple", 250, "Esc", 0},
        // the row arm reaches K (5.7 cm) at 0.19 s; I sits one row up and off the column
        {"cross", 190, "K", 1 - 0.19 / 3.5},
        {"cross", 190, "I", 0},
        // the column arm reaches the number row (3.8 cm up) at 0.127 s; 6 is 0.475 cm off G's column, 5 1.425 cm
        {"cross", 127, "6", (1 - 0.127 / 3.5) * std::exp(-0.01 * 0.01 / 8)},
        {"cross", 127, "5", 0},
        // the blot has spread 5.5 cm at 0.5 s
        {"ink", 500, "K", (1 - 0.557143 * 0.557143 * (3 - 2 * 0.557143)) * std::pow(1 - 0.5 / 3.5, 1.4)},
        {"ink", 500, "G", std::pow(1 - 0.5 / 3.5, 1.4)},
        {"ink", 500, "Esc", 0},
        // at 1.5 s the blot has stopped at 9 cm: ; (9.5 cm) is on its soft edge, ' (11.4 cm) beyond it
        {"ink", 1500, ";", (1 - 0.642857 * 0.642857 * (3 - 2 * 0.642857)) * std::pow(1 - 1.5 / 3.5, 1.4)},
        {"ink", 1500, "'", 0},
    };
    // Every case presses G, whose centre lies at (11.875, 6.65) cm. The overall fade uses react_ms
    // 3500. The cross arms cover 5.7 cm in 0.19 s, which is 30 cm/s.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.style) + " " + c.key + " " + std::to_string(c.age_ms));
        settings::ProfileParams p;
        p.react_style = c.style;
        start_with(p);
        inputs::push_key('G');
        loop->pass();
        ASSERT_EQ(loop->react_state().ripples.size(), 1u);
        const render::Ripple& ripple = loop->react_state().ripples.front();
        EXPECT_NEAR(ripple.center_x, 11.875, 1e-4);
        EXPECT_NEAR(ripple.center_y, 6.65, 1e-4);
        // G is red on the press's own pass, before any spread.
        EXPECT_EQ(key_color("G"), kRed);
        clock->advance(std::chrono::milliseconds(c.age_ms));
        loop->pass();
        const platform::LampColor got = key_color(c.key);
        EXPECT_EQ(got.r, 255);
        // Green and blue fall from 255 in proportion to the light m. The tolerance of 1 absorbs
        // rounding to whole channel values.
        EXPECT_NEAR(got.g, 255 * (1 - c.m), 1.0);
        EXPECT_NEAR(got.b, 255 * (1 - c.m), 1.0);
    }
}

TEST_F(ReactTest, FortySecondRippleRemovesTheFirst) {
    settings::ProfileParams p;
    p.react_style = "ripple";
    start_with(p);
    // 26 letters, 10 digits and 6 function keys give 42 presses in one pass.
    std::vector<std::uint32_t> codes;
    for (char c = 'A'; c <= 'Z'; ++c) codes.push_back(std::uint32_t(c));
    for (char c = '0'; c <= '9'; ++c) codes.push_back(std::uint32_t(c));
    for (std::uint32_t f = 0x70; f < 0x76; ++f) codes.push_back(f);  // F1..F6
    ASSERT_EQ(codes.size(), 42u);
    // ASSERT_TRUE ensures all 42 keys were queued before the single pass.
    for (auto code : codes) ASSERT_TRUE(inputs::push_key(code));
    loop->pass();
    const auto& ripples = loop->react_state().ripples;
    // Only 41 ripples remain, so the oldest (A's) was dropped. The list keeps press order from B
    // to F6.
    ASSERT_EQ(ripples.size(), 41u);
    EXPECT_EQ(ripples.front().lamps, std::vector<std::int32_t>{reference_index("B")});
    EXPECT_EQ(ripples.back().lamps, std::vector<std::int32_t>{reference_index("F6")});
}

TEST_F(ReactTest, KeyWithoutLampsInTheLayoutMakesNoRipple) {
    settings::ProfileParams p;
    p.react_style = "ink";
    start_with(p);
    inputs::push_key(0x7C);  // F13: the reference keyboard has no lamp for it
    loop->pass();
    EXPECT_TRUE(loop->react_state().ripples.empty());
    // The press is still logged, with an empty lamp list.
    EXPECT_EQ(log_count("reaktivni: vk=124 -> LED []"), 1);
}

TEST_F(ReactTest, LockKeysLightTheirLampsAndLogChanges) {
    // set_lock_keys takes caps first, then num, as the designated form used in the loop tests
    // shows.
    desktop->set_lock_keys({true, false});
    start_with({});
    EXPECT_EQ(key_color("CapsLock"), kLock);
    EXPECT_EQ(key_color("NumLock"), kWhite);
    EXPECT_EQ(log_count_prefix("zamky: "), 0);  // the first determination is silent

    desktop->set_lock_keys({false, false});
    loop->pass();
    EXPECT_EQ(key_color("CapsLock"), kWhite);
    EXPECT_EQ(log_count("zamky: caps=false num=false"), 1);

    desktop->set_lock_keys({true, true});
    loop->pass();  // a change is sent at once, without waiting for the re-send
    EXPECT_EQ(key_color("CapsLock"), kLock);
    EXPECT_EQ(key_color("NumLock"), kLock);
    // The lock layer is keyboard-only; the mouse stays white.
    EXPECT_EQ(mouse->color(0), kWhite);
    EXPECT_EQ(log_count("zamky: caps=true num=true"), 1);

    // A press still shows on a lock lamp.
    inputs::push_key(0x14);
    loop->pass();
    EXPECT_EQ(key_color("CapsLock"), kRed);

    // Turning locks off restores the base on the lock lamps. It writes no zamky line, so the count
    // stays at the two changes above.
    edit_settings([](settings::Settings& s) { s.profiles[0].params.locks = false; });
    loop->pass();
    EXPECT_EQ(key_color("NumLock"), kWhite);
    EXPECT_EQ(log_count_prefix("zamky: "), 2);
}

TEST_F(ReactTest, KeyboardFoundLaterGetsItsLockLamps) {
    desktop->set_lock_keys({true, false});
    // Only the mouse is registered at start. The lock state is still read with no keyboard to show
    // it.
    mouse = TestLampArray::mouse(2);
    lamps->add("mouse", "Mouse", mouse);
    start(one_base_profile());
    loop->pass();  // the lock state is known, with no keyboard to light

    keyboard = TestLampArray::reference_keyboard();
    lamps->add("kbd", "Keyboard", keyboard);
    // 60 s + 1 ms passes the one-minute rediscovery, which finds the keyboard. Its first frame
    // carries the lock lamp without waiting for a lock change.
    clock->advance(60s + 1ms);
    loop->pass();
    ASSERT_EQ(loop->devices().size(), 2u);
    EXPECT_EQ(key_color("CapsLock"), kLock);
    EXPECT_EQ(key_color("A"), kWhite);
}

TEST_F(ReactTest, BaseOffBlackensKeysWithoutColourEvenUnderTheOverlay) {
    settings::ProfileParams p;
    p.base_off = true;
    p.music_active = true;
    // A and CapsLock get a key colour. Every other keyboard lamp has none and goes black under
    // base_off.
    p.key_colors = {{reference_index("A"), {0, 255, 0}}, {reference_index("CapsLock"), {0, 255, 0}},
                    {5000, {1, 2, 3}}};
    desktop->set_lock_keys({true, true});
    start_with(p);
    {
        // A sound stamped at the current instant counts as music playing, so music_active draws
        // the overlay in Active.
        std::lock_guard lock(music->mutex);
        music->last_sound = clock->now();
    }
    inputs::push_key(0x1B);  // Esc
    loop->pass();
    EXPECT_EQ(key_color("A"), lamp_rgb(0, 255, 0));
    EXPECT_EQ(key_color("Space"), kBlack);
    EXPECT_EQ(key_color("Esc"), kRed);
    EXPECT_EQ(key_color("CapsLock"), kLock);  // the lock layer lies over a key colour
    EXPECT_EQ(key_color("NumLock"), kLock);   // and over a black key
    EXPECT_GT(mouse->color(0).r, 0);  // the mouse shows the overlay, not black

    // A base preview takes the overlay away; key colours and black keys stay.
    engine::preview_base(*shared, 0);
    loop->pass();
    EXPECT_EQ(key_color("Space"), kBlack);
    EXPECT_EQ(mouse->color(0), kWhite);
}

TEST_F(ReactTest, BaseDimDimsOnlyEffects) {
    struct Case {
        const char* effect;
        double dim;
        platform::LampColor expected;
    };
    // cycle frames are scaled by base_dim, which is held to at least 0.05 and never brightens. 0.3
    // * (200, 100, 50) = (60, 30, 15). 0.05 gives (10, 5, 2.5), with 2.5 rounded to 3. 2.0 gives
    // the full colour.
    const Case cases[] = {
        {"static", 0.3, lamp_rgb(200, 100, 50)},  // the flat active colour, full strength
        {"cycle", 0.3, lamp_rgb(60, 30, 15)},
        {"cycle", 0.01, lamp_rgb(10, 5, 3)},  // below 0.05 acts as 0.05
        {"cycle", 2.0, lamp_rgb(200, 100, 50)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.effect) + " " + std::to_string(c.dim));
        settings::ProfileParams p;
        p.active = {200, 100, 50};
        p.base_effect = c.effect;
        p.base_fx_colors = {{200, 100, 50}};
        p.base_dim = c.dim;
        start_with(p);
        // The frame checked here is the one sent by start_with's first pass. The mouse is dimmed
        // the same way as the keys.
        EXPECT_EQ(key_color("Q"), c.expected);
        EXPECT_EQ(mouse->color(0), c.expected);
    }
}

TEST_F(ReactTest, DeviceIndicesFollowDiscoveryOrderAcrossTwoKeyboards) {
    keyboard = TestLampArray::reference_keyboard();
    mouse = TestLampArray::mouse(3);
    auto second = TestLampArray::reference_keyboard();
    // Devices are registered as keyboard, mouse, then second keyboard. loop->devices() and the
    // LampKey device indices keep that order.
    lamps->add("kbd-1", "Keyboard", keyboard);
    lamps->add("mouse", "Mouse", mouse);
    lamps->add("kbd-2", "Second", second);
    start(one_base_profile());
    loop->pass();
    ASSERT_EQ(loop->devices().size(), 3u);
    EXPECT_EQ(loop->devices()[1].get(), mouse.get());

    inputs::push_key('Q');
    inputs::add_click();
    loop->pass();
    const auto& presses = loop->react_state().presses;
    const std::int32_t q = reference_index("Q");
    // Q lights on both keyboards under their own device index, and the click lights all three
    // mouse lamps: 2 + 3 = 5 presses. W stays white.
    EXPECT_TRUE(presses.contains(LampKey{0, q}));
    EXPECT_TRUE(presses.contains(LampKey{2, q}));
    for (std::int32_t i = 0; i < 3; ++i) EXPECT_TRUE(presses.contains(LampKey{1, i}));
    EXPECT_EQ(presses.size(), 5u);
    EXPECT_EQ(second->color(q), kRed);
    EXPECT_EQ(mouse->color(2), kRed);
    EXPECT_EQ(keyboard->color(reference_index("W")), kWhite);
}

TEST_F(ReactTest, ReactionsAreClearedOutsideTheActiveState) {
    settings::ProfileParams p;
    p.react_ms = 100'000;  // outlives the minute before Idle
    start_with(p);
    inputs::push_key('A');
    loop->pass();
    ASSERT_FALSE(loop->react_state().presses.empty());
    // A minute of idle time enters Idle, which clears the presses even though A's had 40 s left.
    clock->advance(60s);
    desktop->set_idle_ms(60'000);
    loop->pass();
    EXPECT_TRUE(loop->react_state().presses.empty());
    // Inputs during Idle add nothing, and the return to Active brings none of them back.
    inputs::push_key('A');
    inputs::add_click();
    loop->pass();
    EXPECT_TRUE(loop->react_state().presses.empty());
    desktop->set_idle_ms(0);
    loop->pass();
    EXPECT_TRUE(loop->react_state().presses.empty());
}

}  // namespace
}  // namespace tavrin::testing
