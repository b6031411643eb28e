// tcp_relay.h - a TCP relay on 127.0.0.1 for tests and benchmarks: forwards
// every connection to a target port, optionally holding each direction's
// bytes back for a fixed time (a real delay: a round trip grows by twice
// it), and can cut all connections at once, as a lost link does. It can
// also play a broker that accepts the login and closes the connection at
// the client's first PUBLISH (as one whose access list refuses the topic
// may do), or right after its CONNACK (as one that another client with the
// same id pushes out).
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <algorithm>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class TcpRelay {
public:
    // Listens on a free loopback port; delay_ms each way.
    TcpRelay(int target_port, int delay_ms = 0) : target_(target_port), delay_ms_(delay_ms)
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(0);
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_fd_, 16);
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TcpRelay()
    {
        stop_ = true;
        shutdown(listen_fd_, SHUT_RDWR);
        close(listen_fd_);
        acceptor_.join();
        cut();
        std::lock_guard<std::mutex> lock(mu_);
        for (auto &t : threads_)
            t.join();
        for (int fd : fds_)
            close(fd);
    }
    int port() const { return port_; }
    // While on, a connection is closed, both ways, when the client sends a
    // PUBLISH packet; the packet is not passed on.
    void close_on_publish(bool on) { close_on_publish_ = on; }
    // While on, a connection is closed, both ways, once the broker's CONNACK
    // has been passed on to the client.
    void close_after_connack(bool on) { close_after_connack_ = on; }
    // When each connection was taken, in order.
    std::vector<std::chrono::steady_clock::time_point> accept_times()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return accept_times_;
    }
    // Closes every open connection (new ones are still taken).
    void cut()
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
    }

private:
    struct Chunk {
        std::chrono::steady_clock::time_point due;
        std::vector<char> bytes;
    };
    struct Pipe {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Chunk> chunks;
        bool closed = false;
    };

    static sockaddr_in loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void accept_loop()
    {
        while (!stop_) {
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_)
                    return;
                continue;
            }
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback(target_);
            if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(c);
                close(s);
                continue;
            }
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> lock(mu_);
            accept_times_.push_back(std::chrono::steady_clock::now());
            fds_.push_back(c);
            fds_.push_back(s);
            auto up = std::make_shared<Pipe>(), down = std::make_shared<Pipe>();
            threads_.emplace_back([this, c, up] { read_side(c, up, true); });
            threads_.emplace_back([this, s, up, c] { write_side(s, up, c); });
            threads_.emplace_back([this, s, down] { read_side(s, down, false); });
            threads_.emplace_back([this, c, down, s] { write_side(c, down, s); });
        }
    }
    static constexpr int kConnack = 2, kPublish = 3;  // MQTT packet types
    // Follows the MQTT packets of one direction across reads: the fixed
    // header's type and remaining length tell where the next packet starts.
    struct PacketScanner {
        std::vector<unsigned char> head;  // an incomplete fixed header
        size_t skip = 0;                  // bytes left of the current packet's body
        // True when a packet of `type` starts in `data`.
        bool starts(const char *data, size_t n, int type)
        {
            for (size_t i = 0; i < n;) {
                if (skip) {
                    const size_t k = std::min(skip, n - i);
                    skip -= k;
                    i += k;
                    continue;
                }
                head.push_back(static_cast<unsigned char>(data[i++]));
                if ((head[0] >> 4) == type)
                    return true;
                if (head.size() < 2 || ((head.back() & 0x80) && head.size() < 5))
                    continue;
                size_t length = 0;
                for (size_t b = head.size(); b-- > 1;)
                    length = (length << 7) | (head[b] & 0x7f);
                skip = length;
                head.clear();
            }
            return false;
        }
    };

    void read_side(int from, std::shared_ptr<Pipe> p, bool from_client)
    {
        std::vector<char> buf(65536);
        PacketScanner scanner;
        for (;;) {
            ssize_t n = read(from, buf.data(), buf.size());
            const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
            if (got && from_client && close_on_publish_ && scanner.starts(buf.data(), got, kPublish))
                n = 0;  // ends this direction, and with it the other one
            const bool last = got && !from_client && close_after_connack_ && scanner.starts(buf.data(), got, kConnack);
            std::lock_guard<std::mutex> lock(p->mu);
            if (n <= 0) {
                p->closed = true;
                p->cv.notify_all();
                return;
            }
            p->chunks.push_back(Chunk{std::chrono::steady_clock::now() +
                                          std::chrono::milliseconds(delay_ms_),
                                      std::vector<char>(buf.begin(), buf.begin() + n)});
            p->closed = last;  // the writer passes the CONNACK on, then closes
            p->cv.notify_all();
            if (last)
                return;
        }
    }
    void write_side(int to, std::shared_ptr<Pipe> p, int other)
    {
        for (;;) {
            Chunk c;
            {
                std::unique_lock<std::mutex> lock(p->mu);
                p->cv.wait(lock, [&] { return p->closed || !p->chunks.empty(); });
                if (p->chunks.empty()) {
                    // Both ways go down together, as with a lost link.
                    shutdown(to, SHUT_RDWR);
                    shutdown(other, SHUT_RDWR);
                    return;
                }
                c = std::move(p->chunks.front());
                p->chunks.pop_front();
            }
            std::this_thread::sleep_until(c.due);
            size_t off = 0;
            while (off < c.bytes.size()) {
                ssize_t n = send(to, c.bytes.data() + off, c.bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
        }
    }

    int target_;
    int delay_ms_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> close_on_publish_{false};
    std::atomic<bool> close_after_connack_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::chrono::steady_clock::time_point> accept_times_;
    std::vector<std::thread> threads_;
};
