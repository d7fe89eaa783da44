// The write limit counts from the start of each write, and again from every byte the client
// takes, however much of the answer is still in the kernel's buffer or ours: the kernel's count of
// the bytes the client has acknowledged says whether it took any, and its times of the last data
// sent and acknowledgement received say about when. The count is looked at only when the limit
// runs out, so a client that keeps reading costs one look per limit, and one that never stalls
// costs none.
#include "backend/webserver/internal/net/response_writer.h"

#include <errno.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include <boost/beast/http/write.hpp>

namespace trevanik::webserver::net {

namespace {

constexpr std::size_t kFilePiece = 64 * 1024;

// The kernel's struct tcp_info as far as the bytes acknowledged: glibc's ends just before them,
// and <linux/tcp.h>, which has them, cannot be included beside <netinet/tcp.h> (which Asio
// includes). The kernel only ever adds to the end of it.
struct KernelTcpInfo {
    tcp_info known;
    std::uint64_t pacingRate;
    std::uint64_t maxPacingRate;
    std::uint64_t bytesAcked;
};
static_assert(offsetof(KernelTcpInfo, bytesAcked) == 120);

struct Progress {
    std::uint64_t taken;  // bytes the client has acknowledged, over the connection's life
    // Since the last sign of a take: the older of the last data sent and the last
    // acknowledgement received. While data waits to be sent, the kernel sends as soon as the
    // client has taken some, and the client acknowledges what it is sent; a window probe, which
    // the client answers whether it takes anything or not, sends no data.
    std::chrono::milliseconds since;
};

// None when the kernel does not tell.
std::optional<Progress> progressOf(int fd) {
    KernelTcpInfo info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < sizeof info) {
        return std::nullopt;
    }
    return Progress{info.bytesAcked,
                    std::chrono::milliseconds(
                        std::max(info.known.tcpi_last_data_sent, info.known.tcpi_last_ack_recv))};
}

}  // namespace

ResponseWriter::ResponseWriter(AnyStream& stream, std::chrono::milliseconds limit)
    : stream_(stream), limit_(limit), deadline_(stream.get_executor()) {}

void ResponseWriter::writeContinue(const std::shared_ptr<Owner>& owner, unsigned version) {
    continue_.emplace(http::status::continue_, version);
    watch(owner);
    http::async_write(stream_, *continue_, [this, owner](ErrorCode ec, std::size_t) {
        continue_.reset();
        owner->onContinueWritten(ended(ec));
    });
}

void ResponseWriter::write(const std::shared_ptr<Owner>& owner, Response response,
                           const Framing& framing) {
    response_.emplace(std::move(response));
    const Response& r = *response_;
    auto& res = message_.emplace();
    res.version(framing.version);
    res.result(static_cast<unsigned>(r.status));
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    const bool bodyless = r.status / 100 == 1 || r.status == 204 || r.status == 304;
    sendFile_ = false;
    if (!bodyless) {
        res.content_length(r.contentLength());
        if (!framing.head && r.file) {
            sendFile_ = r.file->length > 0;
        } else if (!framing.head) {
            const std::string_view content = r.content();
            res.body() = http::span_body<const char>::value_type(content.data(), content.size());
        }
    }
    res.keep_alive(framing.keepAlive);
    serializer_.emplace(res);
    writeMessage(owner);
}

void ResponseWriter::writeMessage(const std::shared_ptr<Owner>& owner) {
    watch(owner);
    auto done = [this, owner](ErrorCode ec, std::size_t) {
        if (ec) return written(owner, ec);
        if (sendFile_ && serializer_->is_header_done()) {
            fileSent_ = 0;
            return writeFilePiece(owner);
        }
        if (!serializer_->is_done()) return writeMessage(owner);
        written(owner, {});
    };
    if (sendFile_) {
        http::async_write_header(stream_, *serializer_, std::move(done));
    } else {
        http::async_write_some(stream_, *serializer_, std::move(done));
    }
}

void ResponseWriter::writeFilePiece(const std::shared_ptr<Owner>& owner) {
    const FileSlice& slice = *response_->file;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, slice.length - fileSent_));
    piece_.resize(kFilePiece);
    ssize_t got = -1;
    do {
        got = ::pread(slice.file->fd(), piece_.data(), want,
                      static_cast<off_t>(slice.offset + fileSent_));
    } while (got < 0 && errno == EINTR);
    // The file shrank: the length announced cannot be kept.
    if (got <= 0) return written(owner, asio::error::eof);
    watch(owner);
    asio::async_write(stream_, asio::buffer(piece_.data(), static_cast<std::size_t>(got)),
                      [this, owner](ErrorCode ec, std::size_t n) {
                          if (ec) return written(owner, ec);
                          fileSent_ += n;
                          if (fileSent_ < response_->file->length) return writeFilePiece(owner);
                          written(owner, {});
                      });
}

void ResponseWriter::written(const std::shared_ptr<Owner>& owner, ErrorCode ec) {
    serializer_.reset();
    message_.reset();
    response_.reset();
    std::vector<char>().swap(piece_);
    owner->onResponseWritten(ended(ec));
}

void ResponseWriter::awaitTaken(const std::shared_ptr<Owner>& owner) {
    const int fd = stream_.socket().native_handle();
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent <= 0) {
        return owner->onResponseTaken({});
    }
    // Writable now only once nothing is left unsent.
    setUnsentMark(1);
    watch(owner);
    stream_.socket().async_wait(tcp::socket::wait_write, [this, owner](ErrorCode ec) {
        setUnsentMark(0);  // the system's own again
        // Cancelled below: all of it was sent before the wait began.
        if (ec == asio::error::operation_aborted && !stalled_) ec = {};
        owner->onResponseTaken(ended(ec));
    });
    // Sent meanwhile, before the wait began: the change it waits for has come and gone.
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, 0) == 1 && (writable.revents & POLLOUT) != 0) {
        ErrorCode ignored;
        stream_.socket().cancel(ignored);
    }
}

void ResponseWriter::setUnsentMark(int bytes) {
    ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes,
                 sizeof bytes);
}

void ResponseWriter::watch(const std::shared_ptr<Owner>& owner) {
    const auto progress = progressOf(stream_.socket().native_handle());
    taken_ = progress ? progress->taken : 0;
    lookedAt_ = Clock::now();
    std::shared_ptr<ResponseWriter> self(owner, this);
    self_ = self;
    deadline_.arm<&ResponseWriter::onLimit>(limit_, self);
}

// The limit has passed since the last take known: the kernel's count tells whether the client
// has taken anything since the last look, and its times from when the limit counts again.
void ResponseWriter::onLimit() {
    const auto now = Clock::now();
    const auto progress = progressOf(stream_.socket().native_handle());
    if (progress && progress->taken != taken_) {
        const auto tookAt = std::clamp<Clock::time_point>(now - progress->since, lookedAt_, now);
        taken_ = progress->taken;
        lookedAt_ = now;
        const auto left = tookAt + limit_ - now;
        auto self = self_.lock();
        if (left > Clock::duration::zero() && self) {
            deadline_.arm<&ResponseWriter::onLimit>(
                std::chrono::ceil<std::chrono::milliseconds>(left), self);
            return;
        }
    }
    // What the kernel holds of the answer is dropped with the connection, where a close would
    // leave it waiting, for minutes, for a client that does not read. The write or wait under
    // way ends with it.
    stalled_ = true;
    stream_.abort();
}

ErrorCode ResponseWriter::ended(ErrorCode ec) {
    deadline_.pause();
    return stalled_ ? ErrorCode(asio::error::timed_out) : ec;
}

}  // namespace trevanik::webserver::net
