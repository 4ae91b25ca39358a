#include "controller/http.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "common/socket.h"
#include "common/system.h"
#include "controller/http_answer.h"
#include "controller/timings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeaderProbeReceive = 1024;  // the address probe's one receive
constexpr size_t kHeaderProbeKeep = 1023;
constexpr size_t kFetchReceive = 2048;
constexpr uint32_t kSendRetryWait = 50;
// A body without length or chunking is read until the peer closes, at most this much.
constexpr int64_t kUntilCloseLimit = 1000000000;

// Closes the connection on every way out of a request.
class Connection {
 public:
  explicit Connection(SocketHandle socket) : socket_(socket) {}
  ~Connection() { CloseSocket(socket_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool IsOpen() const { return socket_ != kNoSocket; }
  SocketHandle handle() const { return socket_; }

 private:
  SocketHandle socket_;
};

// The file a body goes to, created at its first write and closed on every
// way out. Bytes are gathered up to 64 KiB and written in one go; only what
// reached the file counts, so a write that fails (disk full) ends the
// transfer and the count stays true.
class BodyFile {
 public:
  ~BodyFile() { Close(); }
  BodyFile() = default;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  // Written from its start: an existing file is emptied (never one a link
  // points to).
  bool Create(const std::string& path) {
    file_ = OpenFileForWriting(path);
    if (file_ != nullptr) std::setvbuf(file_, nullptr, _IONBF, 0);
    return file_ != nullptr;
  }
  bool IsOpen() const { return file_ != nullptr; }
  bool Write(std::string_view bytes) {
    pending_.append(bytes);
    return pending_.size() < kGather || WritePending();
  }
  // Writes what is gathered and closes; the bytes that reached the file.
  int64_t Close() {
    if (file_ != nullptr) {
      WritePending();
      if (std::fclose(file_) != 0) failed_ = true;
      file_ = nullptr;
    }
    return stored_;
  }

 private:
  static constexpr size_t kGather = 1 << 16;

  bool WritePending() {
    if (failed_) return false;
    size_t put = std::fwrite(pending_.data(), 1, pending_.size(), file_);
    stored_ += static_cast<int64_t>(put);
    failed_ = put != pending_.size();
    pending_.clear();
    return !failed_;
  }

  std::FILE* file_ = nullptr;
  std::string pending_;
  int64_t stored_ = 0;
  bool failed_ = false;
};

uint32_t MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, 0xFFFFFFFF));
}

// Sends the whole request; a failed send is tried again after 50 ms until
// the time-out has passed.
bool SendWhole(SocketHandle socket, std::string_view request, uint32_t timeoutMilliseconds) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  while (!request.empty()) {
    int sent = SendSome(socket, request.data(), request.size());
    if (sent > 0) {
      request.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (Clock::now() >= deadline) return false;
    WaitMilliseconds(kSendRetryWait);
  }
  return true;
}

// Waits for data for at most the time-out and receives once; the bytes
// received, or 0 when nothing came (time-out, close or error). The wait
// blocks until data is there, so an answer is taken the moment it arrives.
int ReceiveWithin(SocketHandle socket, char* buffer, size_t capacity,
                  uint32_t timeoutMilliseconds) {
  // What is already there is taken at once; the wait only when nothing is.
  int received = ReceiveReady(socket, buffer, capacity);
  if (received != kNothingWaiting) return std::max(received, 0);
  if (WaitReadable(socket, timeoutMilliseconds) != 1) return 0;
  return std::max(ReceiveSome(socket, buffer, capacity), 0);
}

// Gathers received bytes until the header block is complete, so a head that
// arrives in pieces is still read. It has to end within the first 2048
// bytes of the answer; one that does not, or that stops before its end,
// fails the request before any file is created.
bool ReceiveAnswerHead(SocketHandle socket, uint32_t timeoutMilliseconds, std::string* received,
                       AnswerHead* head) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  char buffer[kAnswerHeadLimit];
  while (received->size() < kAnswerHeadLimit) {
    int count = ReceiveWithin(socket, buffer, kAnswerHeadLimit - received->size(),
                              MillisecondsUntil(deadline));
    if (count == 0) return false;
    received->append(buffer, static_cast<size_t>(count));
    if (ReadAnswerHead(*received, head)) return true;
  }
  return false;
}

// Reads the body after the header block into `file` and counts the bytes
// written; the file is created at the first write (for a chunked body,
// once a chunk with data is announced).
class BodyReader {
 public:
  BodyReader(SocketHandle socket, const std::string& path, const AnswerHead& head,
             int64_t maxBodyBytes, Clock::time_point deadline)
      : socket_(socket),
        path_(path),
        head_(head),
        lineFeedPending_(head.lineFeedPending),
        maxBodyBytes_(maxBodyBytes),
        deadline_(deadline) {}

  // Whether the body cap or the deadline ended the transfer.
  bool limitReached() const { return limitReached_; }

  int64_t Read(std::string_view firstBytes) {
    switch (head_.mode) {
      case BodyMode::Length:
        ReadCounted(firstBytes, head_.length, ActiveTimings().fetchTimeout);
        break;
      case BodyMode::UntilClose:
        ReadCounted(firstBytes, kUntilCloseLimit, ActiveTimings().untilCloseTimeout);
        break;
      case BodyMode::Chunked:
        ReadChunked(firstBytes);
        break;
    }
    return file_.Close();
  }

 private:
  // A body of known size, or up to the limit until the peer closes or
  // stays silent for the time-out.
  void ReadCounted(std::string_view firstBytes, int64_t remaining, uint32_t receiveTimeout) {
    if (!file_.Create(path_)) return;
    std::string_view first =
        firstBytes.substr(0, static_cast<size_t>(std::min<int64_t>(remaining, firstBytes.size())));
    if (!Write(first)) return;
    remaining -= static_cast<int64_t>(first.size());
    char buffer[kFetchReceive];
    while (remaining > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(remaining, sizeof(buffer)));
      std::string_view bytes = Receive(buffer, want, receiveTimeout);
      if (bytes.empty()) return;
      if (static_cast<int64_t>(bytes.size()) > remaining) {
        bytes = bytes.substr(0, static_cast<size_t>(remaining));
      }
      if (!Write(bytes)) return;
      remaining -= static_cast<int64_t>(bytes.size());
    }
  }

  void ReadChunked(std::string_view firstBytes) {
    ChunkedBodyDecoder decoder;
    if (!Decode(decoder, firstBytes)) return;
    char buffer[kFetchReceive];
    while (!decoder.Done() && !decoder.Failed()) {
      std::string_view bytes = Receive(buffer, sizeof(buffer), ActiveTimings().fetchTimeout);
      if (bytes.empty()) return;
      if (!Decode(decoder, bytes)) return;
    }
  }

  // Feeds the decoder and writes the body bytes it yields; false when the
  // file cannot be created or written.
  bool Decode(ChunkedBodyDecoder& decoder, std::string_view bytes) {
    std::string body;
    decoder.Feed(bytes, &body);
    if (!decoder.HasData()) return true;
    if (!file_.IsOpen() && !file_.Create(path_)) return false;
    return Write(body);
  }

  // One receive; empty when nothing came. A LF that completes the header
  // block's last line end is dropped here.
  std::string_view Receive(char* buffer, size_t capacity, uint32_t timeout) {
    const uint32_t left = MillisecondsUntil(deadline_);
    if (left == 0) {
      limitReached_ = true;
      return {};
    }
    int count = ReceiveWithin(socket_, buffer, capacity, std::min(timeout, left));
    // Nothing came in what was left of the deadline, which was shorter than
    // the receive's own time-out: the deadline ends the transfer.
    if (count == 0 && left <= timeout) limitReached_ = true;
    std::string_view bytes(buffer, static_cast<size_t>(count));
    if (lineFeedPending_ && !bytes.empty()) {
      lineFeedPending_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        if (bytes.empty()) return Receive(buffer, capacity, timeout);
      }
    }
    return bytes;
  }

  // Writes up to the body cap; false once it is passed or a write failed.
  bool Write(std::string_view bytes) {
    const int64_t room = maxBodyBytes_ - taken_;
    const bool fits = static_cast<int64_t>(bytes.size()) <= room;
    if (!fits) {
      bytes = bytes.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
      limitReached_ = true;
    }
    taken_ += static_cast<int64_t>(bytes.size());
    return file_.Write(bytes) && fits;
  }

  SocketHandle socket_;
  const std::string& path_;
  const AnswerHead& head_;
  bool lineFeedPending_;
  const int64_t maxBodyBytes_;
  const Clock::time_point deadline_;
  int64_t taken_ = 0;
  bool limitReached_ = false;
  BodyFile file_;
};

}  // namespace

std::string FetchHeaderText(std::string_view url) {
  UrlParts parts = SplitUrl(url);
  if (!parts.hasHost) return {};
  Connection connection(ConnectTcp(parts.host, parts.port, ActiveTimings().connectTimeout));
  if (!connection.IsOpen()) return {};

  const uint32_t timeout = ActiveTimings().probeTimeout;
  if (!SendWhole(connection.handle(), HeadRequestText(parts), timeout)) return {};

  // Only this one receive is used, however long the answer.
  char buffer[kHeaderProbeReceive];
  int count = ReceiveWithin(connection.handle(), buffer, sizeof(buffer), timeout);
  std::string_view text(buffer, std::min<size_t>(static_cast<size_t>(count), kHeaderProbeKeep));
  return std::string(text.substr(0, text.find('\0')));
}

int32_t FetchToFile(std::string_view url, const std::string& filePath, const FetchLimits& limits,
                    bool* limitReached) {
  if (limitReached != nullptr) *limitReached = false;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max<int64_t>(limits.deadlineMilliseconds, 0));
  // Each wait is its own time-out or what is left of the deadline, the shorter.
  auto within = [&deadline](uint32_t timeout) {
    return std::min(timeout, MillisecondsUntil(deadline));
  };
  UrlParts parts = SplitUrl(url);
  if (!parts.hasHost) return 0;
  Connection connection(ConnectTcp(parts.host, parts.port, within(ActiveTimings().connectTimeout)));
  if (!connection.IsOpen()) return 0;

  const uint32_t timeout = ActiveTimings().fetchTimeout;
  if (!SendWhole(connection.handle(), GetRequestText(parts), within(timeout))) return 0;

  std::string received;
  AnswerHead head;
  if (!ReceiveAnswerHead(connection.handle(), within(timeout), &received, &head)) return 0;
  if (!IsAcceptedStatusLine(head.statusLine)) return 0;

  BodyReader reader(connection.handle(), filePath, head, limits.maxBodyBytes, deadline);
  int64_t written = reader.Read(std::string_view(received).substr(head.bodyStart));
  if (limitReached != nullptr) *limitReached = reader.limitReached();
  return static_cast<int32_t>(std::min<int64_t>(written, std::numeric_limits<int32_t>::max()));
}
