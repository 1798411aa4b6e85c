/*
 * Builds errors as trees of immutable shared states, each with a text, an optional kind and its
 * causes. Wrapping makes a new state that holds the old error as a cause, so existing handles
 * never change and Is can search down through Find.
 */
#include "base/error.h"

#include "base/strings.h"

namespace velmora::base {

Error::Error(std::string text) : s_(std::make_shared<State>(State{std::move(text), nullptr, {}})) {}
Error::Error(const ErrorKind& kind) : s_(std::make_shared<State>(State{kind.text, &kind, {}})) {}
Error::Error(const ErrorKind& kind, std::string text)
    : s_(std::make_shared<State>(State{std::move(text), &kind, {}})) {}

const std::string& Error::Text() const { return s_->text; }
const ErrorKind* Error::Kind() const { return s_->kind; }
const std::vector<Error>& Error::Causes() const { return s_->causes; }

bool Error::Is(const ErrorKind& kind) const {
  return Find([&](const Error& e) { return e.Kind() == &kind; }) != nullptr;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return WrapText(std::move(text), cause);
}

Error Error::WrapText(std::string text, const Error& cause) {
  // The wrapper has no kind of its own: Kind() gives nullptr, while Is() still finds the cause's.
  return Error(std::make_shared<State>(State{std::move(text), nullptr, {cause}}));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += '\n';
    text += errors[i].Text();
  }
  return Error(std::make_shared<State>(State{std::move(text), nullptr, errors}));
}

Error Error::WithKind(const ErrorKind& kind) const {
  // The whole error becomes the cause, so Is() finds its earlier kind too.
  return Error(std::make_shared<State>(State{s_->text, &kind, {*this}}));
}


}  // namespace velmora::base
