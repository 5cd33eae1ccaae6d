#pragma once
// What a release of each component needs, said in the release engineer's terms: the options and
// files that satisfy a manifest rule the release broke.

#include <string>
#include <string_view>

#include "distribution/error.hpp"

namespace publish {

// with_fix keeps the whole of `error` (the client's rule message last) and adds `fix` after it:
// "manifest: launcher metadata: a launcher release needs ...".
distribution::Error with_fix(distribution::Error error, std::string fix);

// explain_release_failure adds what to pass or change to a failure of a release of `component`
// for `platform`, when its innermost message is a rule the tool can name the fix of; any other
// failure comes back as it is.
distribution::Error explain_release_failure(std::string_view component, std::string_view platform,
                                            distribution::Error error);

}  // namespace publish
