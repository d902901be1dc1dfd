#pragma once
// Fetches the natural voice once, as one archive, checks that it is exactly
// the expected one (size and SHA-256), unpacks it in a staging folder and
// moves its four items into the models folder, writing the version marker
// last. One observable state for the views and the self-test, two hooks for
// the owner.
//
// Threads: every public member belongs to the main thread. The body is
// streamed to a partial file beside the models (same file system, so the
// install only renames); an interrupted transfer that left a validator (ETag
// or Last-Modified) resumes with Range and If-Range. Verification and
// unpacking run on one serial background queue that removals share, so a
// removal always follows a finished install and nothing is recreated after it.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

class ModelDownload : public QObject {
  Q_OBJECT

 public:
  class State {
   public:
    enum class Case { downloading, failed, idle, installing };

    static State downloading(qint64 received) { return State(Case::downloading, received, {}); }
    static State failed(const QString& message) { return State(Case::failed, 0, message); }
    static State idle() { return State(Case::idle, 0, {}); }
    static State installing() { return State(Case::installing, 0, {}); }

    Case kind() const { return kind_; }
    qint64 received() const { return received_; }
    const QString& message() const { return message_; }
    // 1, 3, 0, 2: a change of this number is a change of phase.
    int phase() const;
    bool operator==(const State&) const = default;

   private:
    State(Case kind, qint64 received, QString message) : kind_(kind), received_(received), message_(message) {}
    Case kind_;
    qint64 received_;
    QString message_;
  };

  // What the archive must be. The defaults are the build's own archive; tests
  // pass their own through the constructor, and nothing else can change them.
  struct Expected {
    qint64 size;
    QString sha256;  // 64 lower-case hexadecimal characters
    static Expected builtIn();
  };
  // Caps on what an archive may unpack to.
  struct Limits {
    qint64 entries;
    qint64 bytes;
    static constexpr Limits standard() { return {10'000, qint64(4) << 30}; }
  };

  static constexpr int kIdleTimeoutMs = 60'000;
  static constexpr int kMaxRedirects = 5;
  static constexpr qint64 kHashReadBytes = 4 << 20;
  static constexpr qint64 kReadBufferBytes = 1 << 20;

  explicit ModelDownload(QObject* parent = nullptr);
  ModelDownload(Expected expected, QObject* parent = nullptr, int idleTimeoutMs = kIdleTimeoutMs);
  ~ModelDownload() override;

  const State& state() const { return state_; }
  const Expected& expected() const { return expected_; }

  // Called after a successful install, once state is idle.
  std::function<void()> onInstalled;
  // Called whenever state changes its phase (not for a byte count alone).
  std::function<void()> onPhaseChange;

  // Begins a download, or resumes the interrupted one. Ignored while
  // downloading or installing.
  void start();
  // Stops the download and deletes its partial file; state becomes idle. A
  // running install goes on and sets the state itself.
  void cancel();
  // Cancels, stops a running install early and discards its result, waits
  // for the install queue, then deletes the installed models and their
  // compiled copies.
  void removeInstalled();

  // Asked, on the install's thread, whether to stop.
  using Abort = std::function<bool()>;

  // The install, on the calling thread: verify, unpack, check that every
  // item is there, move into place, marker last. Throws NeuralError with the
  // sentence to show. `abort` stops it early (between reads, entries and
  // unpacked blocks) before the marker is written.
  static void install(const QString& archive, const Expected& expected, const Limits& limits = Limits::standard(),
                      const Abort& abort = {});
  // Lower-case hexadecimal SHA-256 of a file, read in 4 MiB pieces. Throws
  // NeuralError with the file system's sentence.
  static QString sha256(const QString& path, const Abort& abort = {});

 signals:
  void stateChanged();

 private:
  // What an interrupted transfer leaves for the next start.
  struct Partial {
    QString path;
    QByteArray validator;
  };

  void setState(const State& state);
  void request(bool resume);
  // One request of the running attempt: the address's, or a redirect's.
  void send(const QUrl& url);
  void redirect(int status);
  void readHeaders();
  // A resume the server cannot serve (416, or a range elsewhere) is asked
  // once more from the first byte.
  void startOver(int status);
  void readBody();
  void replyFinished();
  void fail(const QString& message);
  void finished();
  void dropReply();
  void dropPartial();

  Expected expected_;
  int idleTimeoutMs_;
  State state_ = State::idle();
  QNetworkAccessManager* network_;
  QPointer<QNetworkReply> reply_;
  std::unique_ptr<QFile> file_;
  std::optional<Partial> partial_;
  QByteArray validator_;   // of the running response
  QByteArray ifRange_;     // the partial file's validator, sent with its Range
  int redirects_ = 0;      // followed in the running attempt
  qint64 offset_ = 0;      // bytes of the partial file the running request asked to skip
  bool headersRead_ = false;
  bool bodyAccepted_ = false;  // the running response's body goes to the partial file
  bool restarted_ = false;  // this start has begun over from the first byte once
  std::shared_ptr<std::atomic<bool>> installAbort_;
};
