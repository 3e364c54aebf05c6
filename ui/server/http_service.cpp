#include "http_service.h"

#include "log_line.h"
#include "session.h"
#include "tcp_listener.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <csignal>
#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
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

    void beginClientWait() override
    {
        entry->clientWaitSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

    void endClientWait() override { entry->clientWaitSince.store(notWaiting, std::memory_order_relaxed); }

private:
    HttpService& service;
    std::list<Connection>::iterator entry;
};

HttpService::HttpService(Clock::duration clientTimeout) : clientTimeout(clientTimeout), clientWatch(context)
{
}

HttpService::~HttpService()
{
    // A stop has joined every thread. Without one, the last owner may be one of the service's own
    // threads, which cannot join itself; the others have let go of the service and are about to end.
    const auto finish = [](std::thread& thread)
    {
        if (!thread.joinable())
            return;
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    };
    finish(acceptThread);
    for (auto& connection : endedConnections)
        finish(connection.thread);
}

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
    watchClients();
    acceptThread = std::thread(
        [self = shared_from_this()]
        {
            blockBrokenPipeSignal();
            self->context.run();
        });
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
    joinEndedThreads();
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
    std::lock_guard<std::mutex> lock(mutex);
    // Past the cap, a closed connection tells the client at once, where a queued one would hang.
    if (stopping || connections.size() >= cap)
        return;
    const auto entry = connections.emplace(connections.end());
    entry->descriptor = descriptor;
    entry->awaitingSince = Clock::now();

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
        // Under the lock, so the thread is in its entry before it can end and be joined.
        entry->thread =
            std::thread([job = std::move(job)] { job->service->runConnection(job->socket, job->entry); });
    }
    catch (const std::exception& failure)
    {
        writeErrorLine(std::string("http: cannot serve connection: ") + failure.what());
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
        endedConnections.splice(endedConnections.end(), connections, entry);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    changed.notify_all();
}

void HttpService::watchClients()
{
    // Often enough that a slow client is closed soon after its time is up, whatever the time-out.
    const auto period = std::min<Clock::duration>(clientTimeout / 8, std::chrono::seconds(1));
    clientWatch.expires_after(std::max<Clock::duration>(period, std::chrono::milliseconds(1)));
    clientWatch.async_wait(
        [this, self = shared_from_this()](boost::system::error_code error)
        {
            if (error || stopping)
                return;
            closeSlowConnections();
            joinEndedThreads();
            watchClients();
        });
}

void HttpService::closeSlowConnections()
{
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& connection : connections)
    {
        if (connection.awaitingHead)
        {
            if (now - connection.awaitingSince >= clientTimeout)
                shutDown(connection);
            continue;
        }
        auto waitingSince = connection.clientWaitSince.load(std::memory_order_relaxed);
        if (waitingSince == notWaiting || connection.shutDown)
            continue;
        if (clientTookBytes(connection, waitingSince))
        {
            // The client reads, too slowly for the socket to show room yet: its wait starts again, unless
            // the thread has ended it meanwhile.
            const auto restarted = now.time_since_epoch().count();
            if (connection.clientWaitSince.compare_exchange_strong(waitingSince, restarted,
                                                                   std::memory_order_relaxed))
                connection.watchedWaitSince = restarted;
            continue;
        }
        if (now - Clock::time_point(Clock::duration(waitingSince)) >= clientTimeout)
            shutDown(connection);
    }
}

bool HttpService::clientTookBytes(Connection& connection, Clock::rep waitingSince)
{
    // A sender sees room only once about a third of its send buffer is free, which a client that reads
    // a few KiB a second may take minutes to free; the bytes it acknowledges show its progress at once.
    int queued = 0;
    if (::ioctl(connection.descriptor, SIOCOUTQ, &queued) != 0)
        return false;
    const bool took = waitingSince == connection.watchedWaitSince && queued < connection.watchedQueuedBytes;
    connection.watchedWaitSince = waitingSince;
    connection.watchedQueuedBytes = queued;
    return took;
}

void HttpService::joinEndedThreads()
{
    std::list<Connection> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended.splice(ended.end(), endedConnections);
    }
    // Outside the lock: a thread may still be closing its socket.
    for (auto& connection : ended)
        if (connection.thread.joinable())
            connection.thread.join();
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
    // The acceptors and timers belong to the accept thread: close them there, which ends its loop.
    net::post(context,
              [this]
              {
                  boost::system::error_code ignored;
                  for (auto& loop : acceptLoops)
                  {
                      loop.acceptor.close(ignored);
                      loop.pause.cancel();
                  }
                  clientWatch.cancel();
              });
    if (acceptThread.joinable())
        acceptThread.join();

    std::unique_lock<std::mutex> lock(mutex);
    for (auto& connection : connections)
        if (connection.awaitingHead)
            shutDown(connection);
    const bool allClosed = changed.wait_until(lock, deadline, [this] { return connections.empty(); });

    // Whatever remains would hold its thread and socket for as long as its client likes: close it. Its
    // thread then ends at its next read or write, at the latest after the handler's own work.
    for (auto& connection : connections)
        shutDown(connection);
    changed.wait_for(lock, std::chrono::seconds(1), [this] { return connections.empty(); });
    for (auto& connection : connections)
        connection.thread.detach(); // stuck outside its socket: it ends alone, holding the service
    lock.unlock();
    joinEndedThreads();
    return allClosed;
}
} // namespace varelon::server
