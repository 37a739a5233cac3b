#pragma once
// The settings pages' wheel check, shared by their tests (the benchmarks include the support header
// without gtest).
#include <gtest/gtest.h>

#include <QComboBox>

#include "ui/tests/ui_test_support.hpp"

namespace zelk::app::testing {

// The wheel one notch each way over `box`, not yet focused by the user: it keeps its value and the page
// that holds it scrolls instead.
inline void expectWheelPassesToThePage(QComboBox* box) {
  const int index = box->currentIndex();
  for (int notches : {-1, 1}) {
    const int scrolled = pageScroll(box);
    wheel(box, notches);
    EXPECT_EQ(box->currentIndex(), index);
    EXPECT_NE(pageScroll(box), scrolled) << "the page did not scroll";
  }
}

}  // namespace zelk::app::testing
