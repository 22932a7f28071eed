// One QApplication for a whole Qt test program, made before the first test and gone after
// the last (test listing runs no environment and needs no display). Listed among the
// sources of every Qt test program; not part of telvo_test_support, which has no Qt.
#include <gtest/gtest.h>

#include <QApplication>
#include <csignal>
#include <memory>

#if defined(__SANITIZE_THREAD__)
// Qt's libraries are not built with ThreadSanitizer; tsan_qt.supp ignores the calls they make
// themselves and names no code of ours. TSAN_OPTIONS given at run time add to this.
extern "C" const char* __tsan_default_options() {
  return "suppressions=" TELVO_SOURCE_DIR "/tests/support/tsan_qt.supp";
}
#endif

namespace telvo::test {
namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    app_ = std::make_unique<QApplication>(argc_, argv_);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "telvo_qt_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

// gtest takes ownership of the environment.
[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
}  // namespace telvo::test
