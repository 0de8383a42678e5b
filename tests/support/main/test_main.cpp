// The start of every test program: its tests run with a home of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/own_home.h"

int main(int argc, char** argv) {
  testsupport::OwnHome home;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
