/*
 * Builds immutable, shared error nodes and compares them by address, not by text. Wrapping links a
 * new node to the node of its cause, and the identity test walks that chain. The sentinels are
 * function-local statics, created on first use, so their identity stays fixed.
 */
#include "base/error.hpp"

#include <cstring>

namespace base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += cause.message();
  return Error(std::make_shared<const Node>(Node{std::move(msg), cause.node_}));
}

const std::string& Error::message() const {
  // The function returns a reference, so the no-error case needs a string that outlives the call.
  static const std::string none;
  return node_ ? node_->message : none;
}

Error Error::cause() const {
  return node_ ? Error(node_->cause) : Error();
}

bool Error::Is(const Error& target) const {
  if (!target) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

Error FromCode(const boost::system::error_code& ec) {
  return Error::New(ec.message());
}

Error FromErrno(int errnum) {
  return Error::New(std::strerror(errnum));
}

}  // namespace base
