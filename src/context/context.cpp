/*
 * Returns the build-time defaults held in the members' initialisers.
 */
#include "context/context.h"

namespace tavrin::context {

Context build_context() { return Context{}; }

}  // namespace tavrin::context
