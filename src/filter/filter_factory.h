// filter_factory.h - internal. The making of filters from extension records:
// the one place that knows every concrete filter.
#ifndef ZELKOR_FILTER_FILTER_FACTORY_H
#define ZELKOR_FILTER_FILTER_FACTORY_H

#include <stdint.h>

#include "zelkor.h"

namespace Zelkor {

class ConnFilter;

// True for the kinds that make a filter (EXT_PROXY, EXT_CRYPT).
bool IsFilterKind(int32_t kind);

// A filter for `ext` by its kind, initialised; null for an unknown kind, and
// null when memory runs out (IsFilterKind tells the two apart).
ConnFilter* MakeFilter(const ConnExtension* ext);

// Test seam: a factory that MakeFilter consults for kinds the library does not
// know, so tests can link filters of their own into a real connection. Unset
// (null) in the library; setting it changes nothing for EXT_PROXY/EXT_CRYPT.
using FilterFactory = ConnFilter* (*)(const ConnExtension* ext);
void SetFilterFactoryForTest(FilterFactory factory);

}  // namespace Zelkor

#endif  // ZELKOR_FILTER_FILTER_FACTORY_H
