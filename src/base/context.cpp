#include "base/context.hpp"

#include <map>
#include <optional>

#include <boost/asio/steady_timer.hpp>

namespace base {

struct Context::Node {
  bool done = false;
  Error err;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> hooks;
  Hook parent_hook;
  std::optional<boost::asio::steady_timer> deadline;

  void End(const Error& why) {
    if (done) return;
    done = true;
    err = why;
    if (deadline) deadline->cancel();
    // A hook may remove later hooks (or itself) while we run: take them one at a time.
    while (!hooks.empty()) {
      auto it = hooks.begin();
      auto fn = std::move(it->second);
      hooks.erase(it);
      fn();
    }
  }

  static void Remove(const std::shared_ptr<void>& node, std::uint64_t id) {
    static_cast<Node*>(node.get())->hooks.erase(id);
  }
};

Context::Hook::Hook(Hook&& o) noexcept : node_(std::move(o.node_)), id_(o.id_), remove_(o.remove_) {
  o.id_ = 0;
}

Context::Hook& Context::Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    Reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
    remove_ = o.remove_;
    o.id_ = 0;
  }
  return *this;
}

Context::Hook::~Hook() {
  Reset();
}

void Context::Hook::Reset() {
  if (id_ != 0) {
    if (auto n = node_.lock()) remove_(n, id_);
  }
  node_.reset();
  id_ = 0;
}

Context::Context() : node_(std::make_shared<Node>()) {}

Context Context::Child() const {
  auto child = std::make_shared<Node>();
  std::weak_ptr<Node> weak = child;
  child->parent_hook = OnDone([weak, parent = std::weak_ptr<Node>(node_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c) c->End(p ? p->err : ErrCanceled());
  });
  return Context(std::move(child));
}

Context Context::WithTimeout(const boost::asio::any_io_executor& ex, Duration timeout) const {
  Context c = Child();
  if (c.node_->done) return c;
  c.node_->deadline.emplace(ex, timeout);
  c.node_->deadline->async_wait(
      [weak = std::weak_ptr<Node>(c.node_)](boost::system::error_code ec) {
        if (ec) return;
        if (auto n = weak.lock()) n->End(ErrDeadlineExceeded());
      });
  return c;
}

void Context::Cancel() const {
  node_->End(ErrCanceled());
}

bool Context::Done() const {
  return node_->done;
}

Error Context::Err() const {
  return node_->err;
}

Context::Hook Context::OnDone(std::function<void()> fn) const {
  Hook h;
  if (node_->done) {
    fn();
    return h;
  }
  h.id_ = node_->next_id++;
  node_->hooks.emplace(h.id_, std::move(fn));
  h.node_ = std::shared_ptr<void>(node_);
  h.remove_ = &Node::Remove;
  return h;
}

}  // namespace base
