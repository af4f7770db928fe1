#include "http_client.h"


#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cerrno>
#include <future>

namespace vendrake::metrics_test {

int ConnectLoopback(uint16_t port, std::chrono::milliseconds timeout) {
  return test_http::ConnectTcp("127.0.0.1", port, timeout);
}

std::optional<HttpReply> Exchange(uint16_t port, const std::string& request) {
  return test_http::Exchange("127.0.0.1", port, request, std::chrono::seconds(5));
}

void WhileServing(const std::function<void()>& work, std::chrono::milliseconds limit) {
  std::future<void> done = std::async(std::launch::async, work);
  QElapsedTimer elapsed;
  elapsed.start();
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(5);
  // Every 5 ms the timer checks whether the work is done or over the limit, and quits the loop in
  // either case.
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready ||
        elapsed.elapsed() > limit.count())
      loop.quit();
  });
  poll.start();
  loop.exec();
  if (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    ADD_FAILURE() << "the client did not finish within " << limit.count() << " ms";
  // get() waits for the work and rethrows any exception it threw.
  done.get();  // a late client ends by its sockets' timeouts
}

void Serve(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace vendrake::metrics_test
