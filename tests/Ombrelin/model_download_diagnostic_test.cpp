// The model download's self-test mode against a loopback server: a run that
// installs and loads the voice, a failure's status after the allowed retry,
// and odd answers printed with their sentences.
// Test needs: model-archive
#include "ModelDownloadSelfTest.h"

#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "ModelServerTestSupport.h"
#include "NaturalModel.h"
#include "PrivateHome.h"

using Response = ModelServer::Response;
using Request = ModelServer::Request;

namespace {

// GoogleTest takes ownership of the environment and sets it up before the first test. The constant
// exists just to make this call during static initialisation, ahead of RUN_ALL_TESTS.
const auto* const kApplication = ::testing::AddGlobalTestEnvironment(new ModelTest::Application);

// Points the self-test at a loopback server through the environment variable and collects what it
// prints. The home is declared first, so it is there before the server starts and goes after
// everything else.
class ModelDownloadSelfTestRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    setenv("OMBRELIN_MODEL_URL", qPrintable(server_.url().toString()), 1);
  }
  void TearDown() override { unsetenv("OMBRELIN_MODEL_URL"); }

  // Runs the self-test to its exit status (nothing when it never ends).
  std::optional<int> run(bool retry) {
    // The self-test reports through two callbacks, one for each printed line and one for the exit
    // status. Both write to the fixture, which therefore has to outlive the run.
    ModelDownloadSelfTest::run(ModelTest::expectedFor(server_.archive), retry,
                               {[this](const QString& line) { lines_.append(line); },
                                [this](int status) { status_ = status; }});
    // Waiting here also runs the event loop, which the download and the loopback server both need
    // to make progress.
    return QTest::qWaitFor([this] { return status_.has_value(); }, 60'000) ? status_ : std::nullopt;
  }

  PrivateHome home_;
  ModelServer server_{ModelTest::builtArchive()};
  QStringList lines_;
  std::optional<int> status_;
};

TEST_F(ModelDownloadSelfTestRun, SuccessfulRunInstallsAndLoadsTheVoice) {
  // An empty optional never equals 0, so a run that does not end within the minute fails here too.
  ASSERT_EQ(run(false), 0) << lines_.join('\n').toStdString();
  // A loopback download may end before the 50 ms printer first looks.
  QStringList progress = lines_.filter(QRegularExpression("^downloading \\d+%$"));
  EXPECT_LE(progress.size(), 11);
  // Cutting off as many lines as there are progress lines assumes they all come first. One printed
  // later would stay in `rest` and break the count of three.
  const QStringList rest = QStringList(lines_.begin() + progress.size(), lines_.end());
  // removeDuplicates() returns how many entries it dropped, so zero means no percentage was
  // printed twice. It changes the list, which is why the sizes are used before it.
  EXPECT_EQ(progress.removeDuplicates(), 0);
  ASSERT_EQ(rest.size(), 3) << lines_.join('\n').toStdString();
  EXPECT_TRUE(rest[0].contains(QRegularExpression(R"(^downloaded in \d+\.\d s; verifying \+ installing$)")));
  EXPECT_TRUE(rest[1].contains(QRegularExpression(R"(^installed v2 in \d+\.\d s total; marker ok$)")));
  EXPECT_TRUE(rest[2].contains(QRegularExpression(R"(^model loads: \d+ voices, \d+-sample chunks$)"))) << rest[2].toStdString();
  EXPECT_TRUE(NaturalModel::isInstalled());
}

TEST_F(ModelDownloadSelfTestRun, FailureEndsWithStatusOneAfterTheAllowedRetry) {
  server_.handler = [](const Request&) { return Response{404, {}, "not here", -1, false}; };
  const QString failed = "FAILED: The natural voice isn’t available for download yet.";
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "with retry" : "without retry");
    lines_.clear();
    // Without this reset the second pass would see the first one's status and return before its
    // own run had ended.
    status_.reset();
    server_.requests.clear();
    ASSERT_EQ(run(retry), 1);
    // Progress lines come from a timer and may miss so short a download.
    QStringList expected{failed};
    // With a retry the filtered lines are failure, "retrying", failure, for two requests; without
    // it, one failure for one request.
    if (retry) expected << QStringLiteral("retrying") << failed;
    EXPECT_EQ(lines_.filter(QRegularExpression("^(FAILED|retrying)")), expected);
    EXPECT_EQ(server_.requests.size(), retry ? 2 : 1);
  }
}

// The failure line carries the download's own sentence for odd answers.
TEST_F(ModelDownloadSelfTestRun, OddAnswersArePrintedWithTheirSentences) {
  // Used as the redirect target below: the server sends the client back to the address it just
  // asked for, until the client's limit on redirects ends it.
  const QByteArray path = server_.url().path().toUtf8();
  const std::pair<std::function<Response(const Request&)>, QString> cases[] = {
      {[](const Request&) { return Response{304, {}, {}, -1, false}; },
       "FAILED: The download failed (HTTP 304). Try again."},
      {[path](const Request&) { return Response{302, {{"Location", path}}, {}, -1, false}; },
       "FAILED: The download stopped: The server redirected too many times. Try again to continue where it left "
       "off."},
  };
  for (const auto& [answer, line] : cases) {
    SCOPED_TRACE(line.toStdString());
    lines_.clear();
    status_.reset();
    server_.handler = answer;
    ASSERT_EQ(run(false), 1);
    EXPECT_EQ(lines_.filter(QRegularExpression("^FAILED")), QStringList{line});
  }
}

TEST_F(ModelDownloadSelfTestRun, RetryResumesADroppedDownload) {
  const qint64 half = server_.archive.size() / 2;
  server_.handler = [this, half](const Request& request) {
    Response response = server_.serve(request);
    // The current request is already in the list when the handler runs, so a size of 1 means the
    // first one. Its answer announces the whole archive but breaks off halfway.
    if (server_.requests.size() == 1) response.sendBytes = half;
    return response;
  };
  ASSERT_EQ(run(true), 0) << lines_.join('\n').toStdString();
  EXPECT_EQ(lines_.filter("retrying").size(), 1);
  ASSERT_EQ(server_.requests.size(), 2);
  // An archive of 1001 bytes would be cut after bytes 0 to 499, so the retry asks for
  // "bytes=500-", the first byte not yet on disk.
  EXPECT_EQ(server_.requests[1].headers.value("range"), "bytes=" + QByteArray::number(half) + "-");
}

}  // namespace
