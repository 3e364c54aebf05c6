#include "http_service.h"

#include "log_line.h"
#include "session.h"
#include "tcp_listener.h"

#include <boost/asio/post.hpp>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>

namespace varelon::server
{
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace
{
// sendfile to a socket the client has closed raises SIGPIPE in the sending thread, which would end the
// whole application: the server's threads keep it blocked and see EPIPE instead.
void blockBrokenPipeSignal()
{
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
}
} // namespace

/** Marks its connection idle or active in the service's list. */
class HttpService::Tracker final : public ConnectionTracker
{
public:
    Tracker(HttpService& service, std::list<Connection>::iterator entry) : service(service), entry(entry) {}

    bool beginRequest() override { return mark(false); }
    bool endRequest() override { return mark(true); }
    bool isStopping() const override { return service.stopping; }

private:
    bool mark(bool idle)
    {
        std::lock_guard<std::mutex> lock(service.mutex);
        entry->idle = idle;
        return !service.stopping;
    }

    HttpService& service;
    std::list<Connection>::iterator entry;
};

std::string HttpService::listen(std::int64_t port)
{
    auto listener = OpenTcpListener(context, port);
    acceptors = std::move(listener.acceptors);
    boundPort = listener.port;
    return listener.error;
}

void HttpService::serve(Handler newHandler)
{
    handler = std::move(newHandler);
    for (auto& acceptor : acceptors)
        acceptNext(acceptor);
    {
        std::lock_guard<std::mutex> lock(mutex);
        acceptLoopRunning = true;
    }
    std::thread(
        [self = shared_from_this()]
        {
            blockBrokenPipeSignal();
            self->context.run();
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->acceptLoopRunning = false;
            }
            self->changed.notify_all();
        })
        .detach();
}

void HttpService::acceptNext(tcp::acceptor& acceptor)
{
    acceptor.async_accept(
        [this, self = shared_from_this(), &acceptor](boost::system::error_code error, tcp::socket socket)
        {
            if (error == net::error::operation_aborted || !acceptor.is_open())
                return;
            if (error)
            {
                // Out of descriptors or the like: say so, and give the system a moment before retrying.
                writeErrorLine("http: accept error: " + error.message());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            else
            {
                startConnection(std::move(socket));
            }
            acceptNext(acceptor);
        });
}

void HttpService::startConnection(tcp::socket socket)
{
    const int descriptor = socket.native_handle();
    ::fcntl(descriptor, F_SETFD, ::fcntl(descriptor, F_GETFD) | FD_CLOEXEC);
    // Answers are corked while written; whatever is sent outside that (100 Continue) goes at once.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    std::list<Connection>::iterator entry;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return;
        entry = connections.insert(connections.end(), {descriptor, true});
    }

    // Members end in reverse order: the socket is gone before the service (and its io_context) may be.
    struct ConnectionJob
    {
        std::shared_ptr<HttpService> service;
        tcp::socket socket;
        std::list<Connection>::iterator entry;
    };
    auto job = std::make_unique<ConnectionJob>(ConnectionJob{shared_from_this(), std::move(socket), entry});
    try
    {
        std::thread([job = std::move(job)] { job->service->runConnection(job->socket, job->entry); })
            .detach();
    }
    catch (const std::exception& failure)
    {
        writeErrorLine(std::string("http: cannot serve connection: ") + failure.what());
        std::lock_guard<std::mutex> lock(mutex);
        connections.erase(entry);
    }
}

void HttpService::runConnection(tcp::socket& socket, std::list<Connection>::iterator entry)
{
    try
    {
        Tracker tracker(*this, entry);
        serveConnection(socket, handler, tracker);
    }
    catch (const std::exception& failure)
    {
        writeErrorLine(std::string("http: connection failed: ") + failure.what());
    }
    {
        // Leave the list before closing, so a stop never shuts down a reused descriptor.
        std::lock_guard<std::mutex> lock(mutex);
        connections.erase(entry);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    changed.notify_all();
}

bool HttpService::stop(std::chrono::steady_clock::duration timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    // The acceptors belong to the accept thread: close them there.
    net::post(context,
              [this]
              {
                  boost::system::error_code ignored;
                  for (auto& acceptor : acceptors)
                      acceptor.close(ignored);
              });

    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_until(lock, deadline, [this] { return !acceptLoopRunning; });
    for (const auto& connection : connections)
        if (connection.idle)
            ::shutdown(connection.descriptor, SHUT_RDWR); // wakes the thread waiting for a request
    return changed.wait_until(lock, deadline, [this] { return connections.empty() && !acceptLoopRunning; });
}
} // namespace varelon::server
