// Runs a function on an object's (the UI) thread: at once there, else as a blocking queued
// call, as a synchronous window message would. Only worker threads ever wait here.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <type_traits>
#include <utility>

namespace k4::app {

template <typename Fn>
auto OnThreadOf(QObject* object, Fn fn) -> decltype(fn()) {
  using Result = decltype(fn());
  if (QThread::currentThread() == object->thread()) return fn();
  if constexpr (std::is_void_v<Result>) {
    QMetaObject::invokeMethod(object, std::move(fn), Qt::BlockingQueuedConnection);
  } else {
    Result result{};
    QMetaObject::invokeMethod(object, std::move(fn), Qt::BlockingQueuedConnection, &result);
    return result;
  }
}

}  // namespace k4::app
