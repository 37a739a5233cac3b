#pragma once
namespace zelk::app {

// Whether the app runs under automated tests (the variable ZELK_TEST_MODE is present, with any value,
// even empty): the Parts that touch the computer check this and do nothing.
bool isTestMode();

}  // namespace zelk::app
