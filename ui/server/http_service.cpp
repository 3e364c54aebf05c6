#include "http_service.h"

#include "log_line.h"
#include "session.h"
#include "tcp_listener.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>

namespace varelon::server
{
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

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

// Failures that concern only the connection being accepted: the next one may well succeed at once.
bool concernsOneConnection(const boost::system::error_code& error)
{
    return error == net::error::connection_aborted || error == net::error::connection_reset ||
           error == net::error::interrupted;
}
} // namespace

/** Tells the service whether its connection waits for a request head or serves a request. */
class HttpService::Tracker final : public ConnectionTracker
{
public:
    Tracker(HttpService& service, std::list<Connection>::iterator entry) : service(service), entry(entry) {}

    bool beginRequest() override
    {
        std::lock_guard<std::mutex> lock(service.mutex);
        entry->awaitingHead = false;
        return !service.stopping && !entry->shutDown;
    }

    bool endRequest() override
    {
        std::lock_guard<std::mutex> lock(service.mutex);
        entry->awaitingHead = true;
        entry->awaitingSince = Clock::now();
        return !service.stopping;
    }

    bool isStopping() const override { return service.stopping; }

private:
    HttpService& service;
    std::list<Connection>::iterator entry;
};

HttpService::HttpService(Clock::duration headTimeout) : headTimeout(headTimeout), headWatch(context) {}

std::string HttpService::listen(std::int64_t port)
{
    auto listener = OpenTcpListener(context, port);
    for (auto& acceptor : listener.acceptors)
    {
        const auto protocol = acceptor.local_endpoint().protocol();
        acceptLoops.push_back({std::move(acceptor), protocol, net::steady_timer(context), {}});
    }
    boundPort = listener.port;
    return listener.error;
}

void HttpService::serve(Handler newHandler)
{
    handler = std::move(newHandler);
    for (auto& loop : acceptLoops)
        acceptNext(loop);
    watchHeads();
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

void HttpService::acceptNext(AcceptLoop& loop)
{
    loop.acceptor.async_wait(tcp::acceptor::wait_read,
                             [this, self = shared_from_this(), &loop](boost::system::error_code error)
                             {
                                 if (error == net::error::operation_aborted || !loop.acceptor.is_open())
                                     return;
                                 acceptOne(loop);
                             });
}

void HttpService::acceptOne(AcceptLoop& loop)
{
    boost::system::error_code error;
    auto socket = acceptWithoutInheritance(loop.acceptor, loop.protocol, error);
    if (!error)
    {
        loop.backoff.reset();
        startConnection(std::move(socket));
    }
    else if (error != net::error::would_block && !concernsOneConnection(error))
    {
        // Out of descriptors or the like: the pending connection stays queued. Wait longer each time
        // it fails again, so the loop neither spins nor floods the log while the cause lasts.
        const auto pause = loop.backoff.next();
        writeErrorLine("http: accept error: " + error.message() + "; retrying in " +
                       std::to_string(pause.count()) + "ms");
        loop.pause.expires_after(pause);
        loop.pause.async_wait(
            [this, self = shared_from_this(), &loop](boost::system::error_code waited)
            {
                if (!waited && loop.acceptor.is_open())
                    acceptNext(loop);
            });
        return;
    }
    acceptNext(loop);
}

void HttpService::startConnection(tcp::socket socket)
{
    const int descriptor = socket.native_handle();
    // Answers are corked while written; whatever is sent outside that (100 Continue) goes at once.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    const auto cap = connectionCap();
    std::list<Connection>::iterator entry;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Past the cap, a closed connection tells the client at once, where a queued one would hang.
        if (stopping || connections.size() >= cap)
            return;
        entry = connections.insert(connections.end(), {descriptor, true, Clock::now(), false});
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

void HttpService::watchHeads()
{
    // Often enough that a slow head is closed soon after its time is up, whatever the time-out.
    const auto period = std::min<Clock::duration>(headTimeout / 8, std::chrono::seconds(1));
    headWatch.expires_after(std::max<Clock::duration>(period, std::chrono::milliseconds(1)));
    headWatch.async_wait(
        [this, self = shared_from_this()](boost::system::error_code error)
        {
            if (error || stopping)
                return;
            {
                const auto now = Clock::now();
                std::lock_guard<std::mutex> lock(mutex);
                for (auto& connection : connections)
                    if (connection.awaitingHead && now - connection.awaitingSince >= headTimeout)
                        shutDown(connection);
            }
            watchHeads();
        });
}

void HttpService::shutDown(Connection& connection)
{
    // Wakes the connection's thread, whose read then ends; it closes the socket itself.
    if (!connection.shutDown)
        ::shutdown(connection.descriptor, SHUT_RDWR);
    connection.shutDown = true;
}

bool HttpService::stop(Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    // The acceptors and timers belong to the accept thread: close them there.
    net::post(context,
              [this]
              {
                  boost::system::error_code ignored;
                  for (auto& loop : acceptLoops)
                  {
                      loop.acceptor.close(ignored);
                      loop.pause.cancel();
                  }
                  headWatch.cancel();
              });

    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_until(lock, deadline, [this] { return !acceptLoopRunning; });
    for (auto& connection : connections)
        if (connection.awaitingHead)
            shutDown(connection);
    return changed.wait_until(lock, deadline, [this] { return connections.empty() && !acceptLoopRunning; });
}
} // namespace varelon::server
