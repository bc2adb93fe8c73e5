/*
 * Keeps one process-wide table from a type to the function that gives its text; registration fills
 * it and each lookup reads it under the same lock.
 */
#include "ravo/examples/adk/common/prints/text_form.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace ravo::examples::prints {
namespace {

struct Table {
  std::mutex mu;
  std::unordered_map<const Type*, std::function<std::optional<std::string>(const void*)>>
      forms;  // GUARDED_BY(mu)
};

Table& table() {
  static Table* t = new Table();  // never destroyed: printing may go on while the process exits
  return *t;
}

}  // namespace

namespace text_form_internal {
void Add(const Type* t, std::function<std::optional<std::string>(const void*)> fn) {
  Table& tab = table();
  std::lock_guard<std::mutex> lock(tab.mu);
  tab.forms[t] = std::move(fn);
}
}  // namespace text_form_internal

std::optional<std::string> TextForm(const Any& v) {
  if (!v.has_value()) return std::nullopt;
  std::function<std::optional<std::string>(const void*)> fn;
  {
    Table& tab = table();
    std::lock_guard<std::mutex> lock(tab.mu);
    auto it = tab.forms.find(v.type());
    if (it == tab.forms.end()) return std::nullopt;
    // Copied so that it runs after the lock is released. A String() that itself looked up or
    // registered a form would otherwise block on this mutex.
    fn = it->second;
  }
  return fn(v.data());
}

}  // namespace ravo::examples::prints
