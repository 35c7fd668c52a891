// The full-size random model that scripts/test.sh makes, loaded once per test program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kelm.h"

namespace kelm_test {

inline const char* full_model_path() { return std::getenv("KELM_TEST_MODEL"); }
inline const char* full_vocab_path() { return std::getenv("KELM_TEST_VOCAB"); }

// kelm-quantize of this build, beside the library the tests link.
inline std::string quantize_program() {
  const std::string library = KELM_SHARED_LIB;
  return library.substr(0, library.rfind('/')) + "/tools/kelm-quantize";
}

// Loads the full model in SetUpTestSuite and keeps the load log.
class FullModelTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!full_model_path() || !full_vocab_path()) return;
    testing::internal::CaptureStderr();
    loaded_ = kelm_load(full_model_path(), full_vocab_path()) == 0;
    load_log_ = testing::internal::GetCapturedStderr();
  }
  static void TearDownTestSuite() { kelm_unload(); }
  void SetUp() override {
    if (!full_model_path() || !full_vocab_path()) {
      GTEST_SKIP() << "KELM_TEST_MODEL / KELM_TEST_VOCAB not set (scripts/test.sh sets them)";
    }
    ASSERT_TRUE(loaded_) << load_log_;
  }
  static bool loaded_;
  static std::string load_log_;
};
inline bool FullModelTest::loaded_ = false;
inline std::string FullModelTest::load_log_;

}  // namespace kelm_test
