// The natural-voice download row through every state of a real download
// against a loopback server: the offer, the progress against the archive's
// size, cancelling, each way of failing with its retry, and the install.
// Writes a screenshot of each state in both themes into screenshots/.
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>

#include "Foundation/ByteCountFormatter.h"
#include "ModelServerTestSupport.h"
#include "NaturalModel.h"
#include "NaturalVoiceDownloadRow.h"
#include "TextLabel.h"
#include "VisualsTestSupport.h"

namespace {

using Case = ModelDownload::State::Case;
using ModelTest::waitFor;

constexpr qint64 kPublishedSize = 337'397'185;

TEST(DownloadRowTextTest, MegabytesRoundDownAndTheBarStopsFull) {
  struct Row {
    qint64 received;
    const char* detail;
    double value;
  } rows[] = {
      {0, "0 of 337 MB", 0.0},
      {999'999, "0 of 337 MB", 999'999.0 / kPublishedSize},
      {kPublishedSize - 1, "337 of 337 MB", (kPublishedSize - 1.0) / kPublishedSize},
      {kPublishedSize, "337 of 337 MB", 1.0},
      {400'000'000, "400 of 337 MB", 1.0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(NaturalVoiceDownloadRow::progressDetail(r.received, kPublishedSize), QString::fromUtf8(r.detail));
    EXPECT_DOUBLE_EQ(NaturalVoiceDownloadRow::progressValue(r.received, kPublishedSize), r.value);
  }
  EXPECT_EQ(NaturalVoiceDownloadRow::offerTitle(kPublishedSize), QStringLiteral("Download · 337.4 MB"));
  // A size the build got wrong never divides by zero.
  EXPECT_EQ(NaturalVoiceDownloadRow::progressValue(0, 0), 0.0);
}

class DownloadRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    setenv("XDG_DATA_HOME", qPrintable(home_.filePath("data")), 1);
    setenv("XDG_CACHE_HOME", qPrintable(home_.filePath("cache")), 1);
  }
  void TearDown() override {
    row.reset();
    download.reset();
    server.reset();
    unsetenv("OMBRELIN_MODEL_URL");
  }

  // A download of `archive` from the loopback server, and the row over it,
  // whose start action counts its calls before it starts the download.
  void serve(const QByteArray& archive, int idleTimeoutMs = ModelDownload::kIdleTimeoutMs) {
    server = std::make_unique<ModelServer>(archive);
    setenv("OMBRELIN_MODEL_URL", qPrintable(server->url().toString()), 1);
    download = std::make_unique<ModelDownload>(ModelTest::expectedFor(archive), nullptr, idleTimeoutMs);
    row = std::make_unique<visuals_test::Backdrop>(AppearanceName::darkAqua);
    row->setFixedWidth(320);
    auto* layout = new QVBoxLayout(row.get());
    layout->setContentsMargins(0, 0, 0, 0);
    downloadRow = new NaturalVoiceDownloadRow(*download, [this] {
      ++starts;
      download->start();
    }, row.get());
    layout->addWidget(downloadRow);
    row->show();
  }

  void expectOffer(const QString& title) {
    EXPECT_TRUE(downloadRow->offerRow()->isVisible());
    EXPECT_FALSE(downloadRow->progressBlock()->isVisible());
    EXPECT_EQ(downloadRow->offerButton()->text(), title);
  }
  void expectProgress(const QString& title, std::optional<QString> detail) {
    EXPECT_FALSE(downloadRow->offerRow()->isVisible());
    ASSERT_TRUE(downloadRow->progressBlock()->isVisible());
    EXPECT_EQ(downloadRow->progressTitle()->text(), title);
    EXPECT_EQ(downloadRow->progressDetailLabel()->isVisible(), detail.has_value());
    EXPECT_EQ(downloadRow->cancelButton()->isVisible(), detail.has_value());
    EXPECT_EQ(downloadRow->progressBar()->indeterminate(), !detail.has_value());
    if (detail) {
      EXPECT_EQ(downloadRow->progressDetailLabel()->text(), *detail);
    }
  }

  void shoot(const QString& state) {
    QDir().mkpath(QStringLiteral("screenshots"));
    row->adjustSize();
    for (const AppearanceName appearance : {AppearanceName::darkAqua, AppearanceName::aqua}) {
      Appearance::set(row.get(), appearance);
      const QString theme = appearance == AppearanceName::darkAqua ? QStringLiteral("black") : QStringLiteral("white");
      EXPECT_TRUE(visuals_test::renderAt2x(*row).save(
          QStringLiteral("screenshots/download-row-%1-%2.png").arg(state, theme)));
    }
  }

  QTemporaryDir home_;
  std::unique_ptr<ModelServer> server;
  std::unique_ptr<ModelDownload> download;
  std::unique_ptr<QWidget> row;
  NaturalVoiceDownloadRow* downloadRow = nullptr;
  int starts = 0;
};

TEST_F(DownloadRowTest, OfferProgressCancelAndInstall) {
  const QByteArray archive = ModelTest::builtArchive();
  ASSERT_FALSE(archive.isEmpty());
  serve(archive);
  // The size shown is the archive's the download checks, not a fixed figure.
  const QString title = QStringLiteral("Download · ") + ByteCountFormatter::string(archive.size());
  expectOffer(title);
  shoot(QStringLiteral("offer"));

  // Half of it, then the connection stays open: the transfer waits.
  server->handler = [&](const ModelServer::Request& request) {
    ModelServer::Response response = server->serve(request);
    response.sendBytes = response.body.size() / 2;
    response.hold = true;
    return response;
  };
  QTest::mouseClick(downloadRow->offerButton(), Qt::LeftButton);
  EXPECT_EQ(starts, 1);
  ASSERT_EQ(download->state().kind(), Case::downloading);
  expectProgress(QStringLiteral("Downloading…"), NaturalVoiceDownloadRow::progressDetail(0, archive.size()));
  ASSERT_TRUE(waitFor([&] { return server->requests.size() == 1; }));
  shoot(QStringLiteral("downloading"));

  QTest::mouseClick(downloadRow->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(download->state().kind(), Case::idle);
  expectOffer(title);

  // The whole archive this time: installing (no cancel, a sweeping bar),
  // then installed and offered no more by the callers.
  server->handler = nullptr;
  std::vector<Case> seen;
  bool installingShown = false;
  QObject::connect(download.get(), &ModelDownload::stateChanged, [&] {
    seen.push_back(download->state().kind());
    if (download->state().kind() != Case::installing) return;
    expectProgress(QStringLiteral("Installing…"), std::nullopt);
    installingShown = true;
    shoot(QStringLiteral("installing"));
  });
  QTest::mouseClick(downloadRow->offerButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return download->state().kind() == Case::idle; }, 20'000))
      << download->state().message().toStdString();
  EXPECT_TRUE(installingShown);
  EXPECT_EQ(seen.back(), Case::idle);
  EXPECT_TRUE(NaturalModel::isInstalled());
  expectOffer(title);
}

TEST_F(DownloadRowTest, ProgressCountsMegabytesOfTheArchiveServed) {
  // Not an archive at all, but of the size and digest expected: it reaches
  // the install, which refuses it.
  QByteArray bytes(2'600'000, 'x');
  serve(bytes);
  std::vector<QString> details;
  QObject::connect(download.get(), &ModelDownload::stateChanged, [&] {
    if (download->state().kind() == Case::downloading) {
      details.push_back(downloadRow->progressDetailLabel()->text());
      EXPECT_DOUBLE_EQ(*downloadRow->progressBar()->value(),
                       std::min(1.0, double(download->state().received()) / bytes.size()));
    }
  });
  QTest::mouseClick(downloadRow->offerButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return download->state().kind() == Case::failed; }, 20'000));
  // How many updates lie between depends on how the loopback hands the
  // bytes over on a busy machine; the first and the last always come.
  ASSERT_GE(details.size(), 2u);
  EXPECT_EQ(details.front(), QStringLiteral("0 of 2 MB"));
  EXPECT_EQ(details.back(), QStringLiteral("2 of 2 MB"));
  expectOffer(QStringLiteral("Try Again"));
}

TEST_F(DownloadRowTest, EveryFailureOffersTryAgainWhichStartsOnceMore) {
  const QByteArray archive = ModelTest::builtArchive();
  struct Failure {
    const char* name;
    std::function<ModelServer::Response(ModelServer&, const ModelServer::Request&)> answer;
    QString url = {};  // another address than the server's
  } failures[] = {
      {"missing", [](ModelServer&, const ModelServer::Request&) { return ModelServer::Response{404, {}, {}, -1, false}; }},
      {"server error", [](ModelServer&, const ModelServer::Request&) { return ModelServer::Response{503, {}, {}, -1, false}; }},
      {"cut short",
       [](ModelServer& s, const ModelServer::Request& r) {
         ModelServer::Response response = s.serve(r);
         response.sendBytes = response.body.size() / 3;
         return response;
       }},
      {"stalled",
       [](ModelServer& s, const ModelServer::Request& r) {
         ModelServer::Response response = s.serve(r);
         response.sendBytes = 100;
         response.hold = true;
         return response;
       }},
      {"other archive",
       [](ModelServer& s, const ModelServer::Request& r) {
         ModelServer::Response response = s.serve(r);
         response.body[response.body.size() / 2] = char(response.body[response.body.size() / 2] ^ 0x55);
         return response;
       }},
      {"plain http elsewhere", nullptr, QStringLiteral("http://example.invalid/OmbrelinNatural-2.zip")},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    serve(archive, 1000);
    if (f.answer) server->handler = [&](const ModelServer::Request& r) { return f.answer(*server, r); };
    if (!f.url.isEmpty()) setenv("OMBRELIN_MODEL_URL", qPrintable(f.url), 1);
    QTest::mouseClick(downloadRow->offerButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return download->state().kind() == Case::failed; }, 20'000));
    EXPECT_FALSE(download->state().message().isEmpty());
    expectOffer(QStringLiteral("Try Again"));
    if (std::string(f.name) == "missing") shoot(QStringLiteral("failed"));
    // The retry is the same start action.
    starts = 0;
    QTest::mouseClick(downloadRow->offerButton(), Qt::LeftButton);
    EXPECT_EQ(starts, 1);
    ASSERT_TRUE(waitFor([&] { return download->state().kind() == Case::failed; }, 20'000));
    expectOffer(QStringLiteral("Try Again"));
    TearDown();
  }
}

}  // namespace
