#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace base {

// A node of the cancellation tree. A child ends with its parent (taking the parent's reason), or
// on its own Cancel, or when its deadline passes. Copies share the node.
class Context {
 public:
  // Removes its callback from the context when destroyed.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&&) noexcept;
    Hook& operator=(Hook&&) noexcept;
    ~Hook();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<void> node_;
    std::uint64_t id_ = 0;
    void (*remove_)(const std::shared_ptr<void>&, std::uint64_t) = nullptr;
  };

  // A root that ends only when cancelled itself.
  Context();

  Context Child() const;
  // A child that also ends with ErrDeadlineExceeded() after `timeout`.
  Context WithTimeout(const boost::asio::any_io_executor& ex, Duration timeout) const;

  // Ends this context (and its children) with ErrCanceled(); no effect when already ended.
  void Cancel() const;
  bool Done() const;
  // Why the context ended: ErrCanceled(), ErrDeadlineExceeded(), or no error while it runs.
  Error Err() const;

  // Calls `fn` once when the context ends, or at once when it already has.
  [[nodiscard]] Hook OnDone(std::function<void()> fn) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace base
