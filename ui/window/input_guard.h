#pragma once

#include <functional>

namespace halvorine {

// Runs `action`, which holds the main thread, then drops the mouse and key input that reached the
// program meanwhile. Such input was aimed at what the person saw before the action, and the
// action may have put something else in its place (a "Turn Off" where "Turn On" was clicked).
void runDroppingInputMeanwhile(const std::function<void()>& action);

}  // namespace halvorine
