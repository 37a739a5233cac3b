#pragma once
// The app log in a folder of the test program's own, never the user's. A test program registers it once:
// ::testing::AddGlobalTestEnvironment(new testing::LogToTemp).
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/applog.hpp"

namespace zelk::app::testing {

class LogToTemp : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("LOCALAPPDATA", dir_.path().toUtf8());
    AppLog::resetForTests();
  }

 private:
  QTemporaryDir dir_;
};

}  // namespace zelk::app::testing
