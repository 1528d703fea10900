#pragma once

namespace halvorine {

// Opens the null device on whichever of standard input, output and error is closed. Called
// first thing, so that no file we open later lands on one of them by accident and no tool of
// ours starts without them.
void ensureStandardDescriptors();

}  // namespace halvorine
