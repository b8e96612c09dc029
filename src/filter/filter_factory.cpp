// filter_factory.cpp - filters from extension records, by kind.
#include "filter/filter_factory.h"

#include <atomic>
#include <new>

#include "filter/crypt_filter.h"
#include "filter/proxy_filter.h"

namespace Zelkor {

namespace {
// Consulted only for kinds the library does not know; null unless a test set it.
std::atomic<FilterFactory> gTestFactory{nullptr};
}  // namespace

bool IsFilterKind(int32_t kind) { return kind == EXT_PROXY || kind == EXT_CRYPT; }

ConnFilter* MakeFilter(const ConnExtension* ext) {
  ConnFilter* filter = nullptr;
  switch (ext->kind) {
    case EXT_PROXY:
      filter = new (std::nothrow) ProxyFilter();
      break;
    case EXT_CRYPT:
      filter = new (std::nothrow) CryptFilter();
      break;
    default:
      if (FilterFactory factory = gTestFactory.load(std::memory_order_acquire)) {
        filter = factory(ext);
      }
      break;
  }
  // Init's result is not looked at: it only copies from the record.
  if (filter) filter->Init(ext);
  return filter;
}

void SetFilterFactoryForTest(FilterFactory factory) {
  gTestFactory.store(factory, std::memory_order_release);
}

}  // namespace Zelkor
