#include <gtest/gtest.h>
TEST(PanelX11, Placeholder) {}
