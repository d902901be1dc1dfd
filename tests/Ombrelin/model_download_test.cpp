// Test needs: model-archive

#include "ModelDownload.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "ModelServerTestSupport.h"
#include "NaturalModel.h"
#include "NeuralError.h"
#include "PrivateHome.h"

using Case = ModelDownload::State::Case;
using Response = ModelServer::Response;
using Request = ModelServer::Request;

namespace {

// Evaluated before main() so that the environment is registered, and a Qt application exists, by
// the time the first test waits on the event loop.
const auto* const kApplication = ::testing::AddGlobalTestEnvironment(new ModelTest::Application);

// Shared by the wrong size and the wrong digest, which the user is told about in the same words.
const QString kMismatch =
    "The downloaded file doesn’t match the natural voice Ombrelin expects, so it wasn’t installed. Try again.";

// Each test gets a private home, a loopback server holding the built archive, and a log of the
// phases its downloads go through. A test that swaps the server must also set OMBRELIN_MODEL_URL
// again, as the new one listens at its own address.
class ModelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    ASSERT_FALSE(archive_.isEmpty());
    server_ = std::make_unique<ModelServer>(archive_);
    setenv("OMBRELIN_MODEL_URL", qPrintable(server_->url().toString()), 1);
  }
  void TearDown() override { unsetenv("OMBRELIN_MODEL_URL"); }

  // Without arguments the download expects exactly the size and digest of the server's archive.
  // Both callbacks write to the fixture, so phases_ and installed_ add up over all the downloads a
  // test makes unless the test resets them.
  std::unique_ptr<ModelDownload> makeDownload(std::optional<ModelDownload::Expected> expected = std::nullopt,
                                              int idleTimeoutMs = ModelDownload::kIdleTimeoutMs) {
    auto download = std::make_unique<ModelDownload>(expected.value_or(ModelTest::expectedFor(archive_)), nullptr,
                                                    idleTimeoutMs);
    // The callback needs the download's state but cannot hold the unique_ptr, which is handed to
    // the caller. The plain pointer stays valid because the callback belongs to the download it
    // points to.
    ModelDownload* raw = download.get();
    download->onPhaseChange = [this, raw] { phases_.push_back(raw->state().kind()); };
    download->onInstalled = [this] { ++installed_; };
    return download;
  }

  // Starts and waits until the download rests (idle or failed).
  static void run(ModelDownload& download) {
    // The wait ends at once on idle or failed, so it relies on start() having left the resting
    // state before returning. An address refused straight away has already failed by then, which
    // is just as well an end.
    download.start();
    ASSERT_TRUE(QTest::qWaitFor([&] {
      const Case kind = download.state().kind();
      return kind == Case::idle || kind == Case::failed;
    }, 10'000)) << "still " << int(download.state().kind());
  }

  QString models() const { return home_.filePath("data/Ombrelin/Models"); }
  // Partial downloads and staging folders left in the models folder.
  QStringList leftovers() const {
    // The names begin with a dot, so QDir lists them only with the Hidden flag. A models folder
    // that does not exist gives an empty list.
    return QDir(models()).entryList({".download-*", ".staging-*", ".unpacked.new-*"},
                                    QDir::AllEntries | QDir::Hidden);
  }
  // The archive goes into the home folder and not the models folder, so leftovers() never counts
  // it.
  QString writeArchive(const std::vector<ModelTest::ZipEntry>& entries, const QString& name = "hostile.zip") {
    const QString path = home_.filePath(name);
    ModelTest::writeZip(path, entries);
    return path;
  }

  PrivateHome home_;
  QByteArray archive_ = ModelTest::builtArchive();
  std::unique_ptr<ModelServer> server_;
  std::vector<Case> phases_;
  int installed_ = 0;
};

TEST_F(ModelDownloadTest, InstallsTheArchiveClearingLeftoversAndCompiledVoiceModels) {
  // What a crashed run would leave: a staging folder and a partial download under names this run
  // did not choose. The install must clear both.
  ASSERT_TRUE(QDir().mkpath(models() + "/.staging-crashed/OmbrelinNatural-2"));
  ModelTest::writeZip(models() + "/.download-crashed.zip", {{"x", 0100644, "x"}});
  ASSERT_TRUE(QDir().mkpath(home_.filePath("cache/Ombrelin/OmbrelinVC_40ms_fp32-17.mlmodelc")));
  // Of the two compiled models only the voice's may go. The speaker model's cache entry is
  // expected to survive, as checked below.
  ASSERT_TRUE(QDir().mkpath(home_.filePath("cache/Ombrelin/OmbrelinSpeaker_fp16-17.mlmodelc")));

  auto download = makeDownload();
  run(*download);
  ASSERT_EQ(download->state(), ModelDownload::State::idle()) << download->state().message().toStdString();
  EXPECT_EQ(installed_, 1);
  // The exact sequence also rules out a phase being announced twice or a detour through failed.
  EXPECT_EQ(phases_, (std::vector{Case::downloading, Case::installing, Case::idle}));
  EXPECT_TRUE(NaturalModel::isInstalled());
  EXPECT_EQ(ModelTest::readFile(NaturalModel::marker()), "2\n");
  // No item may be newer than the marker: it is written last, so that its presence vouches for a
  // complete set of items.
  const QDateTime markerTime = QFileInfo(NaturalModel::marker()).lastModified();
  for (const QString& item : NaturalModel::items) {
    EXPECT_TRUE(QFileInfo::exists(models() + "/" + item)) << item.toStdString();
    EXPECT_LE(QFileInfo(models() + "/" + item).lastModified(), markerTime);
  }
  // Compares with the file in the source tree, so the whole way through building, serving,
  // unpacking and moving has to keep the bytes intact.
  EXPECT_EQ(ModelTest::readFile(models() + "/OmbrelinVC_40ms_fp32.mlpackage/model.pt"),
            ModelTest::readFile(QStringLiteral(OMBRELIN_SOURCE_DIR "/resources/Models/"
                                               "OmbrelinVC_40ms_fp32.mlpackage/model.pt")));
  EXPECT_EQ(leftovers(), QStringList());
  EXPECT_FALSE(QFileInfo::exists(home_.filePath("cache/Ombrelin/OmbrelinVC_40ms_fp32-17.mlmodelc")));
  EXPECT_TRUE(QFileInfo::exists(home_.filePath("cache/Ombrelin/OmbrelinSpeaker_fp16-17.mlmodelc")));
  ASSERT_EQ(server_->requests.size(), 1);
  EXPECT_EQ(server_->requests[0].path, "/releases/download/model-2/OmbrelinNatural-2.zip");
  // The crashed run's partial file must not be taken for a resumable one: the request asks for the
  // whole archive.
  EXPECT_FALSE(server_->requests[0].headers.contains("range"));
}

TEST_F(ModelDownloadTest, BuiltInExpectationIsTheBuildsOwnArchive) {
  // Three sources have to agree: the size and digest built into the program, the test helper's
  // digest of the archive in memory, and the program's own hash of the file on disk. Otherwise a
  // correct download would be refused as a mismatch.
  EXPECT_EQ(ModelDownload::Expected::builtIn().size, archive_.size());
  EXPECT_EQ(ModelDownload::Expected::builtIn().sha256, ModelTest::expectedFor(archive_).sha256);
  EXPECT_EQ(ModelDownload::sha256(QStringLiteral(OMBRELIN_MODEL_ARCHIVE)), ModelTest::expectedFor(archive_).sha256);
}

TEST_F(ModelDownloadTest, ResumesAfterTheConnectionDropsHalfway) {
  const qint64 half = archive_.size() / 2;
  server_->handler = [this, half](const Request& request) {
    Response response = server_->serve(request);
    // The request being answered is already counted, so only the first transfer is cut. The second
    // goes through whole.
    if (server_->requests.size() == 1) response.sendBytes = half;
    return response;
  };
  auto download = makeDownload();
  run(*download);
  ASSERT_EQ(download->state().kind(), Case::failed);
  EXPECT_TRUE(download->state().message().startsWith("The download stopped: "));
  EXPECT_TRUE(download->state().message().endsWith(" Try again to continue where it left off."));
  // The partial file stays on disk after the failure; it is what the second run continues from.
  EXPECT_EQ(leftovers().size(), 1);

  // The same object is started again, as the user's retry would do. It still knows the partial
  // file and the validator that came with it.
  run(*download);
  ASSERT_EQ(download->state(), ModelDownload::State::idle()) << download->state().message().toStdString();
  EXPECT_TRUE(NaturalModel::isInstalled());
  ASSERT_EQ(server_->requests.size(), 2);
  EXPECT_EQ(server_->requests[1].headers.value("range"), "bytes=" + QByteArray::number(half) + "-");
  // If-Range carries the first answer's ETag: a server whose file has since changed sends the
  // whole new file instead of a range, so pieces of two versions are never joined.
  EXPECT_EQ(server_->requests[1].headers.value("if-range"), server_->etag);
  EXPECT_EQ(leftovers(), QStringList());
}

// A resume the server does not honour still ends with the whole, verified
// archive: a 200 replaces the partial file, a 416 or a range that starts
// elsewhere is asked again from the first byte.
TEST_F(ModelDownloadTest, StartsOverWhenTheServerCannotResume) {
  // `second` answers the resume attempt. `requests` is the total over both runs: 2 when that
  // answer already holds the whole archive, 3 when the download has to ask once more from the
  // first byte.
  struct Answer {
    const char* name;
    std::function<Response(ModelServer&, const Request&)> second;
    int requests;
  };
  const std::vector<Answer> answers = {
      {"200 instead of 206", [](ModelServer& server, const Request&) { return server.serve({}); }, 2},
      {"416", [](ModelServer&, const Request&) { return Response{416, {}, "no such range", -1, false}; }, 3},
      {"range elsewhere",
       [](ModelServer& server, const Request&) {
         // A valid 206 for the wrong place: the client asked from a third of the way in and is
         // offered bytes 0 to 99. Appending them would corrupt the file, so Content-Range has to
         // be checked and not just the status.
         Response response{206, {{"Content-Range", "bytes 0-99/" + QByteArray::number(server.archive.size())}},
                           server.archive.left(100), -1, false};
         return response;
       },
       3},
  };
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.name);
    NaturalModel::remove();
    // The handler decides by the number of requests so far, so the list starts empty for each
    // answer.
    server_->requests.clear();
    server_->handler = [&](const Request& request) {
      if (server_->requests.size() == 1) {
        Response response = server_->serve(request);
        response.sendBytes = archive_.size() / 3;
        return response;
      }
      if (server_->requests.size() == 2) return answer.second(*server_, request);
      return server_->serve(request);
    };
    auto download = makeDownload();
    run(*download);
    ASSERT_EQ(download->state().kind(), Case::failed);
    run(*download);
    EXPECT_EQ(download->state(), ModelDownload::State::idle()) << download->state().message().toStdString();
    EXPECT_TRUE(NaturalModel::isInstalled());
    ASSERT_EQ(server_->requests.size(), answer.requests);
    EXPECT_TRUE(server_->requests[1].headers.contains("range"));
    // With three requests the last one must be without a range. With two, the last is the resume
    // itself and rightly carries one, so the condition exempts it.
    EXPECT_FALSE(server_->requests.last().headers.contains("range") && answer.requests == 3);
    EXPECT_EQ(leftovers(), QStringList());
  }
}

// After each of these the partial file is gone and the next start asks for
// the first byte.
TEST_F(ModelDownloadTest, PartialFileIsDroppedWhenItCannotBeResumed) {
  // setUp arranges how the first run fails. `expected`, when set, replaces the true size and
  // digest and so makes the install refuse a complete download.
  struct Loss {
    const char* name;
    std::function<void(ModelServer&)> setUp;
    std::optional<ModelDownload::Expected> expected;
    QString sentence;  // empty: any "stopped" sentence
  };
  const std::vector<Loss> losses = {
      {"no validator",
       [](ModelServer& server) {
         // Without an ETag nothing can prove that the rest still belongs to the same file, so the
         // half that arrived is of no use and is deleted.
         server.etag.clear();
         server.handler = [&server](const Request& request) {
           Response response = server.serve(request);
           response.sendBytes = server.archive.size() / 2;
           return response;
         };
       },
       std::nullopt, {}},
      {"error body",
       [](ModelServer& server) {
         // The error answer has an ETag and a body, just as a resumable transfer would. Its four
         // bytes must still not be kept as the start of an archive.
         server.handler = [](const Request&) { return Response{500, {{"ETag", "\"e\""}}, "oops", -1, false}; };
       },
       std::nullopt, "The download failed (HTTP 500). Try again."},
      {"404",
       [](ModelServer& server) {
         server.handler = [](const Request&) { return Response{404, {}, "not here", -1, false}; };
       },
       std::nullopt, "The natural voice isn’t available for download yet."},
      {"install failure", [](ModelServer&) {}, ModelDownload::Expected{archive_.size(), QString(64, '0')}, kMismatch},
      {"longer than expected", [](ModelServer&) {}, ModelDownload::Expected{archive_.size() - 1, QString(64, '0')},
       kMismatch},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    // A new server for each case drops the previous one's handler and cleared ETag. Its address
    // differs, so the variable is set again.
    server_ = std::make_unique<ModelServer>(archive_);
    setenv("OMBRELIN_MODEL_URL", qPrintable(server_->url().toString()), 1);
    loss.setUp(*server_);
    auto download = makeDownload(loss.expected);
    run(*download);
    ASSERT_EQ(download->state().kind(), Case::failed);
    if (loss.sentence.isEmpty())
      EXPECT_TRUE(download->state().message().startsWith("The download stopped: "));
    else
      EXPECT_EQ(download->state().message(), loss.sentence);
    EXPECT_EQ(leftovers(), QStringList());
    // Without a handler the server goes back to serving the archive normally.
    server_->handler = nullptr;
    // The outcome is not checked, since the cases with a false expectation fail a second time.
    // What matters is how the second request is made.
    run(*download);
    ASSERT_EQ(server_->requests.size(), 2);
    EXPECT_FALSE(server_->requests[1].headers.contains("range"));
    // The cases with the true expectation have installed the voice by now; removing it gives the
    // next case the same starting point.
    NaturalModel::remove();
  }
}

TEST_F(ModelDownloadTest, WrongArchiveLeavesTheEarlierInstallationUntouched) {
  auto first = makeDownload();
  run(*first);
  ASSERT_TRUE(NaturalModel::isInstalled());
  const QByteArray voice = ModelTest::readFile(models() + "/OmbrelinVC_40ms_fp32.mlpackage/model.pt");
  const QString digest = ModelTest::expectedFor(archive_).sha256;
  QString changed = digest;
  // Changes a single hex digit, to a value it surely did not have, so the digest keeps a valid
  // form and length.
  changed[0] = changed[0] == '0' ? '1' : '0';
  // First the size is off by one with the right digest, then the digest is wrong with the right
  // size. Either alone has to be enough to refuse the archive.
  for (const ModelDownload::Expected& expected :
       {ModelDownload::Expected{archive_.size() + 1, digest}, ModelDownload::Expected{archive_.size(), changed}}) {
    auto download = makeDownload(expected);
    run(*download);
    EXPECT_EQ(download->state(), ModelDownload::State::failed(kMismatch));
    // The refusal comes before the earlier installation is touched: its marker and its voice file
    // both remain.
    EXPECT_TRUE(NaturalModel::isInstalled());
    EXPECT_EQ(ModelTest::readFile(models() + "/OmbrelinVC_40ms_fp32.mlpackage/model.pt"), voice);
    EXPECT_EQ(leftovers(), QStringList());
  }
}

TEST_F(ModelDownloadTest, AddressMustBeHttpsUnlessOnThisMachine) {
  const QString insecure = "The download address isn’t secure (HTTPS), so nothing was downloaded.";
  // The first address is plain HTTP to another machine. The second is on this machine but not over
  // HTTP, so being local does not excuse every scheme.
  for (const char* address : {"http://example.com/OmbrelinNatural-2.zip", "ftp://127.0.0.1/OmbrelinNatural-2.zip"}) {
    SCOPED_TRACE(address);
    // Set before the download is made, so the new address is in effect whenever the download reads
    // it.
    setenv("OMBRELIN_MODEL_URL", address, 1);
    auto download = makeDownload();
    run(*download);
    EXPECT_EQ(download->state(), ModelDownload::State::failed(insecure));
  }
  // A redirect may not leave for plain HTTP either.
  setenv("OMBRELIN_MODEL_URL", qPrintable(server_->url().toString()), 1);
  server_->handler = [](const Request&) {
    return Response{302, {{"Location", "http://example.com/OmbrelinNatural-2.zip"}}, {}, -1, false};
  };
  auto download = makeDownload();
  run(*download);
  EXPECT_EQ(download->state(), ModelDownload::State::failed(insecure));
  // The loopback server saw the first request and nothing after it: the refused redirect is not
  // answered by asking again.
  EXPECT_EQ(server_->requests.size(), 1);
  EXPECT_EQ(leftovers(), QStringList());
}

// A release server sends the archive from elsewhere; a resumed download
// takes its range along.
TEST_F(ModelDownloadTest, RedirectsAreFollowedWithTheResumeRange) {
  const QByteArray path = server_->url().path().toUtf8();
  const qint64 half = archive_.size() / 2;
  server_->handler = [this, path, half](const Request& request) {
    // The archive's own path answers with nothing but a redirect, so each attempt costs two
    // requests: 1 and 2 for the first run, 3 and 4 for the resumed one.
    if (request.path == path) return Response{302, {{"Location", "/mirror/OmbrelinNatural-2.zip"}}, {}, -1, false};
    Response response = server_->serve(request);
    // Request 2 is the first to reach the mirror, so this is the transfer that breaks off.
    if (server_->requests.size() == 2) response.sendBytes = half;
    return response;
  };
  auto download = makeDownload();
  run(*download);
  ASSERT_EQ(download->state().kind(), Case::failed);
  run(*download);
  ASSERT_EQ(download->state(), ModelDownload::State::idle()) << download->state().message().toStdString();
  EXPECT_TRUE(NaturalModel::isInstalled());
  ASSERT_EQ(server_->requests.size(), 4);
  EXPECT_EQ(server_->requests[3].path, "/mirror/OmbrelinNatural-2.zip");
  // Indices 2 and 3 are the resumed run's request and its redirected follow-up. Were the headers
  // lost on the redirect, the mirror would send the whole archive again.
  for (int i : {2, 3}) {
    EXPECT_EQ(server_->requests[i].headers.value("range"), "bytes=" + QByteArray::number(half) + "-");
    EXPECT_EQ(server_->requests[i].headers.value("if-range"), server_->etag);
  }
}

// Answers that end the download without an archive, each with the sentence
// it is shown as.
TEST_F(ModelDownloadTest, OddAnswersGiveTheirOwnSentences) {
  struct Odd {
    const char* name;
    std::function<Response(const Request&)> answer;
    QString sentence;
  };
  // Copied into the handlers below: one redirects to this same path for ever, the other redirects
  // away from it once and then answers 404, so that the final status picks the sentence.
  const QByteArray path = server_->url().path().toUtf8();
  const std::vector<Odd> cases = {
      {"300", [](const Request&) { return Response{300, {}, "choose", -1, false}; },
       "The download failed (HTTP 300). Try again."},
      {"304", [](const Request&) { return Response{304, {}, {}, -1, false}; },
       "The download failed (HTTP 304). Try again."},
      {"302 without a location", [](const Request&) { return Response{302, {}, "moved", -1, false}; },
       "The download failed (HTTP 302). Try again."},
      {"redirect loop",
       [path](const Request&) { return Response{302, {{"Location", path}}, {}, -1, false}; },
       "The download stopped: The server redirected too many times. Try again to continue where it left off."},
      {"redirect to a 404",
       [path](const Request& request) {
         if (request.path == path) return Response{301, {{"Location", "/elsewhere.zip"}}, {}, -1, false};
         return Response{404, {}, "not here", -1, false};
       },
       "The natural voice isn’t available for download yet."},
      {"500", [](const Request&) { return Response{500, {}, "oops", -1, false}; },
       "The download failed (HTTP 500). Try again."},
  };
  for (const Odd& odd : cases) {
    SCOPED_TRACE(odd.name);
    server_->handler = odd.answer;
    // A new download for each answer, so no partial file or validator carries over from the
    // previous one.
    auto download = makeDownload();
    run(*download);
    EXPECT_EQ(download->state(), ModelDownload::State::failed(odd.sentence))
        << download->state().message().toStdString();
    EXPECT_EQ(leftovers(), QStringList());
    EXPECT_FALSE(NaturalModel::isInstalled());
  }
}

TEST_F(ModelDownloadTest, StalledTransferEndsAsATimeOutNotASilentCancel) {
  server_->handler = [this](const Request& request) {
    Response response = server_->serve(request);
    response.sendBytes = 1000;
    // The connection stays open after the thousand bytes. No error or end of stream comes from the
    // server, so the idle timeout is the one thing that can end the transfer.
    response.hold = true;
    return response;
  };
  // A second of silence stands in for the real minute.
  auto download = makeDownload(std::nullopt, 1000);
  run(*download);
  ASSERT_EQ(download->state().kind(), Case::failed);
  EXPECT_EQ(download->state().message(),
            "The download stopped: The server stopped sending data. Try again to continue where it left off.");
  // Resumable: a validator came with the first thousand bytes.
  server_->handler = nullptr;
  run(*download);
  EXPECT_EQ(download->state(), ModelDownload::State::idle());
  // Bytes 0 to 999 arrived before the stall, so the next one needed is 1000.
  EXPECT_EQ(server_->requests.last().headers.value("range"), "bytes=1000-");
}

TEST_F(ModelDownloadTest, CancelWhileDownloadingDeletesThePartialFileSilently) {
  server_->handler = [this](const Request& request) {
    Response response = server_->serve(request);
    response.sendBytes = archive_.size() / 2;
    response.hold = true;
    return response;
  };
  auto download = makeDownload();
  download->start();
  download->start();  // a second start makes no second request
  // Waits until the partial file exists and has bytes in it, so that the cancel below has
  // something to delete. The size check comes first because leftovers()[0] needs an entry.
  ASSERT_TRUE(QTest::qWaitFor([&] { return leftovers().size() == 1 && QFileInfo(models() + "/" + leftovers()[0]).size() > 0; }, 10'000));
  download->cancel();
  EXPECT_EQ(download->state(), ModelDownload::State::idle());
  EXPECT_EQ(leftovers(), QStringList());
  // Gives late network events of the aborted transfer time to arrive. None of them may turn the
  // idle state into a failure.
  QTest::qWait(200);
  EXPECT_EQ(download->state(), ModelDownload::State::idle());
  EXPECT_EQ(server_->requests.size(), 1);
  server_->handler = nullptr;
  run(*download);
  EXPECT_TRUE(NaturalModel::isInstalled());
  // The deleted partial file is forgotten as well, so the next run begins at the first byte.
  EXPECT_FALSE(server_->requests.last().headers.contains("range"));
}

TEST_F(ModelDownloadTest, CancelWhileInstallingLetsTheInstallFinish) {
  auto download = makeDownload();
  // Replaces the callback from makeDownload(), so the phases have to be recorded here again.
  download->onPhaseChange = [&] {
    phases_.push_back(download->state().kind());
    if (download->state().kind() == Case::installing) {
      download->start();  // ignored while installing
      // The zero timer moves the cancel out of the callback and into the event loop, when the
      // install is already under way. With the download as context, the call is dropped if the
      // download is gone.
      QTimer::singleShot(0, download.get(), [&] { download->cancel(); });
    }
  };
  download->start();
  // Waits for the installed callback and not for idle, because a cancel that wrongly took effect
  // would also end in idle.
  ASSERT_TRUE(QTest::qWaitFor([&] { return installed_ == 1; }, 10'000));
  EXPECT_EQ(phases_, (std::vector{Case::downloading, Case::installing, Case::idle}));
  EXPECT_EQ(download->state(), ModelDownload::State::idle());
  EXPECT_TRUE(NaturalModel::isInstalled());
  // The start() during the install made no second request.
  EXPECT_EQ(server_->requests.size(), 1);
}

// A removal during the install comes after it: nothing is recreated, and
// the install reports nothing.
TEST_F(ModelDownloadTest, RemovalDuringTheInstallRemovesEverything) {
  for (bool atOnce : {true, false}) {
    SCOPED_TRACE(atOnce ? "as the install begins" : "once it runs");
    // onInstalled still comes from makeDownload() and counts up, so the count starts afresh for
    // each variant.
    installed_ = 0;
    auto download = makeDownload();
    download->onPhaseChange = [&] {
      // Acts on the installing phase alone. Inside the callback the removal comes before the
      // install has got going; through the timer it comes from the event loop, after start of the
      // phase has been handled.
      if (download->state().kind() != Case::installing) return;
      if (atOnce)
        download->removeInstalled();
      else
        QTimer::singleShot(0, download.get(), [&] { download->removeInstalled(); });
    };
    download->start();
    // A fixed wait, as the outcome to prove is silence: there is no callback to wait for when the
    // install reports nothing.
    QTest::qWait(500);
    EXPECT_EQ(download->state(), ModelDownload::State::idle());
    EXPECT_EQ(installed_, 0);
    // The whole models folder has to be gone, not just the items, so an install that finished late
    // and recreated it would show.
    EXPECT_FALSE(QFileInfo::exists(models()));
    EXPECT_FALSE(NaturalModel::isInstalled());
  }
}

TEST_F(ModelDownloadTest, ProgressMovesAtMostOncePerMebibyte) {
  // 3,500,000 bytes are about 3.34 MiB, so the count crosses a mebibyte boundary three times: at
  // 1,048,576, 2,097,152 and 3,145,728.
  QByteArray big(3'500'000, Qt::Uninitialized);
  // Fills the body with a repeatable pattern that is no ZIP archive. Size and digest still match
  // what is expected of it, so the download gets as far as unpacking.
  for (qsizetype i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 3);
  server_ = std::make_unique<ModelServer>(big);
  setenv("OMBRELIN_MODEL_URL", qPrintable(server_->url().toString()), 1);
  auto download = makeDownload(ModelTest::expectedFor(big));
  std::vector<qint64> shown;
  // stateChanged also fires for progress within a phase, which the phase callback need not report.
  QObject::connect(download.get(), &ModelDownload::stateChanged, [&] {
    if (download->state().kind() == Case::downloading) shown.push_back(download->state().received());
  });
  run(*download);
  // Not a ZIP, so it fails to unpack after the whole body arrived.
  EXPECT_TRUE(download->state().message().contains(QRegularExpression(
      R"(^Couldn’t unpack the natural voice \(archive \d+\)\.$)")))
      << download->state().message().toStdString();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), 0);
  // Shifting by 20 bits gives the whole mebibytes: 1,100,000 gives 1, and so does 2,000,000, so
  // those two may not follow each other.
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_NE(shown[i] >> 20, shown[i - 1] >> 20);
  // The starting 0 and one value for each of the three boundaries make four.
  EXPECT_LE(shown.size(), 4u);
}

// ---------------------------------------------------------- hostile archives

// Each is refused with the unpack sentence, and nothing lands outside the
// staging folder (which is gone afterwards).
TEST_F(ModelDownloadTest, HostileArchivesAreRefused) {
  const QString outside = home_.filePath("outside");
  ASSERT_TRUE(QDir().mkpath(outside));
  using ModelTest::ZipEntry;
  struct Hostile {
    const char* name;
    std::vector<ZipEntry> entries;
    ModelDownload::Limits limits = ModelDownload::Limits::standard();
  };
  std::vector<ZipEntry> many = ModelTest::fourItems();
  // Adds empty files to the genuine items until there are 10,001 entries, one more than the limit
  // named in the case.
  for (int i = 0; many.size() <= 10'000; ++i) many.push_back({QString("OmbrelinNatural-2/f%1").arg(i), 0100644, {}});
  // The octal numbers are Unix modes: 0100644 is a regular file, 040755 a folder, 0120777 a
  // symbolic link, 020644 a character device, and 0104755 a regular file with the set-user-id bit.
  // In the last case an entry of 3 MiB meets a cap of 2 MiB.
  const std::vector<Hostile> cases = {
      {"dot-dot", {{"OmbrelinNatural-2/../../../escape.txt", 0100644, "x"}}},
      {"dot-dot in the middle", {{"OmbrelinNatural-2/a/../../../../escape.txt", 0100644, "x"}}},
      {"absolute path", {{outside + "/escape.txt", 0100644, "x"}}},
      {"symbolic link, then a file through it",
       {{"OmbrelinNatural-2/", 040755, {}},
        {"OmbrelinNatural-2/link", 0120777, outside.toUtf8()},
        {"OmbrelinNatural-2/link/escape.txt", 0100644, "x"}}},
      {"device node", {{"OmbrelinNatural-2/escape", 020644, {}}}},
      {"set-user-id file", {{"OmbrelinNatural-2/escape", 0104755, "x"}}},
      {"more than 10,000 entries", many},
      {"unpacks past the byte cap", {{"OmbrelinNatural-2/escape.bin", 0100644, {}, 3 << 20}}, {10'000, 2 << 20}},
  };
  for (const Hostile& hostile : cases) {
    SCOPED_TRACE(hostile.name);
    std::vector<ZipEntry> entries = hostile.entries;
    const std::vector<ZipEntry> items = ModelTest::fourItems();
    // The genuine items go in front, so the archive is complete but for the hostile entry and
    // cannot be refused for a missing item. The big list already contains them.
    if (entries.size() < 10) entries.insert(entries.begin(), items.begin(), items.end());
    const QString path = writeArchive(entries);
    // The expectation is computed from the hostile archive itself, so size and digest match and
    // the refusal has to come from unpacking.
    const QByteArray bytes = ModelTest::readFile(path);
    try {
      // Called directly and not through a download: it does its work before returning and reports
      // failure by throwing NeuralError. Returning normally means the archive was accepted.
      ModelDownload::install(path, ModelTest::expectedFor(bytes), hostile.limits);
      ADD_FAILURE() << "installed";
    } catch (const NeuralError& error) {
      EXPECT_TRUE(QString::fromStdString(error.message())
                      .contains(QRegularExpression(R"(^Couldn’t unpack the natural voice \(archive \d+\)\.$)")))
          << error.message();
    }
    EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    // Searches the entire private home, since a path with ".." could land above the models folder.
    // QDir::System is needed for device nodes and dangling links to be listed.
    QDirIterator walk(home_.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) EXPECT_FALSE(walk.next().contains("escape")) << walk.filePath().toStdString();
    EXPECT_EQ(leftovers(), QStringList());
    EXPECT_FALSE(NaturalModel::isInstalled());
  }
}

// An archive that lacks an item installs nothing: the check comes before
// any item is moved and before the marker goes.
TEST_F(ModelDownloadTest, MissingItemIsNamedAndNothingIsMoved) {
  std::vector<ModelTest::ZipEntry> entries = ModelTest::fourItems();
  // Takes one licence out and leaves the other items, so the archive is intact and unpacks, but is
  // incomplete.
  std::erase_if(entries, [](const ModelTest::ZipEntry& e) { return e.name.endsWith("LICENSE-DarkStream.txt"); });
  const QString path = writeArchive(entries);
  try {
    // Size and digest are those of the shortened archive, which gets it past the integrity check
    // and on to the check for items.
    ModelDownload::install(path, ModelTest::expectedFor(ModelTest::readFile(path)));
    ADD_FAILURE() << "installed";
  } catch (const NeuralError& error) {
    EXPECT_EQ(error.message(), "The natural voice download is missing LICENSE-DarkStream.txt.");
  }
  // Covers the items the archive did contain, too: none may have been moved before the missing one
  // was noticed.
  for (const QString& item : NaturalModel::items) EXPECT_FALSE(QFileInfo::exists(models() + "/" + item)) << item.toStdString();
  EXPECT_FALSE(NaturalModel::isInstalled());
  EXPECT_EQ(leftovers(), QStringList());
}

// Whatever stops an install before its items move, the voice installed
// earlier is still there and still installed.
TEST_F(ModelDownloadTest, FailedInstallKeepsTheEarlierVoice) {
  using ModelTest::ZipEntry;
  const QString earlier = writeArchive(ModelTest::fourItems(), "earlier.zip");
  ModelDownload::install(earlier, ModelTest::expectedFor(ModelTest::readFile(earlier)));
  ASSERT_TRUE(NaturalModel::isInstalled());
  const QString voice = models() + "/OmbrelinVC_40ms_fp32.mlpackage/model.pt";
  // The helper's archive holds this short text in place of a real model. The checks after each
  // failure look for it again.
  ASSERT_EQ(ModelTest::readFile(voice), "voice");

  // A newer archive's items, so that a half-done install would show.
  std::vector<ZipEntry> newer = ModelTest::fourItems();
  // Entries without data, such as folders, are left alone. The voice file now reads "newer voice",
  // which is how a partly replaced installation would give itself away.
  for (ZipEntry& entry : newer)
    if (!entry.data.isEmpty()) entry.data = "newer " + entry.data;
  std::vector<ZipEntry> lacking = newer;
  std::erase_if(lacking, [](const ZipEntry& e) { return e.name.endsWith("LICENSE-SpeechBrain-ECAPA.txt"); });
  std::vector<ZipEntry> hostile = newer;
  hostile.push_back({"OmbrelinNatural-2/../../escape.txt", 0100644, "x"});
  std::vector<ZipEntry> large = newer;
  // Comes last and is 8 MiB, so that all the real items are already unpacked when the cancel
  // strikes and there is still enough left to be interrupted.
  large.push_back({"OmbrelinNatural-2/extra.bin", 0100644, {}, 8 << 20});

  struct Failure {
    const char* name;
    std::vector<ZipEntry> entries;
    bool wrongDigest;
    bool cancel;  // once the last entry's first block is on disk
    QString sentence;  // empty: the unpack sentence
  };
  const std::vector<Failure> failures = {
      {"wrong digest", newer, true, false, kMismatch},
      {"unpack refused", hostile, false, false, {}},
      {"item missing", lacking, false, false, "The natural voice download is missing LICENSE-SpeechBrain-ECAPA.txt."},
      {"cancelled while unpacking", large, false, true, "The installation was cancelled."},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    const QString path = writeArchive(failure.entries, "newer.zip");
    // newer.zip is written anew for each failure, so its size and digest are taken after that. The
    // wrong-digest case then alters the first digit.
    ModelDownload::Expected expected = ModelTest::expectedFor(ModelTest::readFile(path));
    if (failure.wrongDigest) expected.sha256[0] = expected.sha256[0] == '0' ? '1' : '0';
    // Asked by the install as it goes along. It says stop as soon as the staging folder holds some
    // bytes of the large entry; a file that does not exist yet has size 0 and lets the install go
    // on.
    const auto cancel = [this] {
      const QStringList staging = QDir(models()).entryList({".unpacked.new-*"}, QDir::Dirs | QDir::Hidden);
      return !staging.isEmpty() && QFileInfo(models() + "/" + staging[0] + "/OmbrelinNatural-2/extra.bin").size() > 0;
    };
    try {
      ModelDownload::install(path, expected, ModelDownload::Limits::standard(),
                             failure.cancel ? ModelDownload::Abort(cancel) : ModelDownload::Abort());
      ADD_FAILURE() << "installed";
    } catch (const NeuralError& error) {
      const QString message = QString::fromStdString(error.message());
      if (failure.sentence.isEmpty())
        EXPECT_TRUE(message.contains(QRegularExpression(R"(^Couldn’t unpack the natural voice \(archive \d+\)\.$)")))
            << error.message();
      else
        EXPECT_EQ(message, failure.sentence);
    }
    EXPECT_TRUE(NaturalModel::isInstalled());
    EXPECT_EQ(ModelTest::readFile(voice), "voice");
    // The licence is checked as well as the voice, because an install that broke off between two
    // moves could have replaced one and not the other.
    EXPECT_EQ(ModelTest::readFile(models() + "/LICENSE-SpeechBrain-ECAPA.txt"), "licence");
    EXPECT_EQ(leftovers(), QStringList());
  }
}

// A removal waits for the install; inside a large entry the install looks
// between blocks, so it stops long before the entry's end.
TEST_F(ModelDownloadTest, CancellingStopsInsideALargeEntry) {
  constexpr qint64 kEntryBytes = 16 << 20;
  std::vector<ModelTest::ZipEntry> entries = ModelTest::fourItems();
  entries.push_back({"OmbrelinNatural-2/extra.bin", 0100644, {}, kEntryBytes});
  const QString path = writeArchive(entries);
  // The initial -1 stands for never having looked at a started entry, and fails the check for more
  // than zero below.
  qint64 seen = -1;  // the entry's bytes on disk when the install first looked after it began
  const ModelDownload::Abort cancel = [&] {
    const QStringList staging = QDir(models()).entryList({".unpacked.new-*"}, QDir::Dirs | QDir::Hidden);
    if (staging.isEmpty()) return false;
    const QFileInfo entry(models() + "/" + staging[0] + "/OmbrelinNatural-2/extra.bin");
    // An empty or absent file means the entry has not begun, so the answer is to carry on.
    if (!entry.exists() || entry.size() == 0) return false;
    seen = entry.size();
    return true;
  };
  try {
    ModelDownload::install(path, ModelTest::expectedFor(ModelTest::readFile(path)), ModelDownload::Limits::standard(),
                           cancel);
    ADD_FAILURE() << "installed";
  } catch (const NeuralError& error) {
    EXPECT_EQ(error.message(), "The installation was cancelled.");
  }
  EXPECT_GT(seen, 0);
  // Under 4 MiB of the 16 were on disk at that first look. If the install asked only between
  // entries, the whole 16 MiB would have been there, as this entry is the last.
  EXPECT_LT(seen, kEntryBytes / 4);
  EXPECT_FALSE(NaturalModel::isInstalled());
  EXPECT_EQ(leftovers(), QStringList());
}

}  // namespace

// Runs without the fixture, since nothing is downloaded: only the address chosen from the
// environment is compared.
TEST(NaturalModelAddress, EnvironmentOverridesOnlyWithAnAddress) {
  const QUrl published = NaturalModel::publishedURL();
  EXPECT_EQ(published.scheme(), "https");
  EXPECT_TRUE(published.path().endsWith("releases/download/model-2/OmbrelinNatural-2.zip"));
  struct Case {
    const char* value;  // nullptr: unset
    QUrl url;
  };
  // An empty value counts as unset, and text that is no address is ignored, so a bad setting falls
  // back to the published address.
  const Case cases[] = {
      {nullptr, published},
      {"", published},
      {"http://127.0.0.1:8080/OmbrelinNatural-2.zip", QUrl("http://127.0.0.1:8080/OmbrelinNatural-2.zip")},
      {"not an address", published},
  };
  for (const Case& c : cases) {
    if (c.value)
      setenv("OMBRELIN_MODEL_URL", c.value, 1);
    else
      unsetenv("OMBRELIN_MODEL_URL");
    EXPECT_EQ(NaturalModel::url(), c.url) << (c.value ? c.value : "unset");
  }
  // The environment belongs to the whole process, so the last value must not reach the tests that
  // run after this one.
  unsetenv("OMBRELIN_MODEL_URL");
}

// Certificate checks stay on: a server whose certificate no authority the
// system trusts has signed is never asked for the archive.
TEST_F(ModelDownloadTest, UntrustedCertificateIsRefused) {
  const QString key = home_.filePath("key.pem");
  const QString certificate = home_.filePath("certificate.pem");
  QProcess openssl;
  openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", certificate,
                            "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(openssl.waitForFinished(60'000));
  ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();

  QSslServer server;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificate(QSslCertificate(ModelTest::readFile(certificate)));
  tls.setPrivateKey(QSslKey(ModelTest::readFile(key), QSsl::Rsa));
  server.setSslConfiguration(tls);
  // Set when a connection delivers data after encryption is set up. A client that gives up during
  // the handshake never sends its request, so this stays false.
  bool asked = false;
  QObject::connect(&server, &QSslServer::pendingConnectionAvailable, [&] {
    while (QTcpSocket* socket = server.nextPendingConnection())
      QObject::connect(socket, &QTcpSocket::readyRead, [&asked] { asked = true; });
  });
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  // The system picks the port, so the address can be put together only after listen(). It replaces
  // the one the fixture set.
  setenv("OMBRELIN_MODEL_URL", qPrintable(QString("https://127.0.0.1:%1/OmbrelinNatural-2.zip").arg(server.serverPort())), 1);

  auto download = makeDownload();
  run(*download);
  // The failure is reported like any broken connection, through the general "stopped" sentence,
  // and the reason that follows is left open because it comes from the TLS library.
  ASSERT_EQ(download->state().kind(), Case::failed);
  EXPECT_TRUE(download->state().message().startsWith("The download stopped: ")) << download->state().message().toStdString();
  EXPECT_FALSE(asked);
  EXPECT_EQ(leftovers(), QStringList());
}
