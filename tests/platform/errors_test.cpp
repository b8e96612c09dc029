// The errno table read the two ways a Windows program sees an error.
#include "platform/linux/api/errors.h"

#include <errno.h>

#include "port_fixture.h"

namespace ZelkorTest {
namespace {

struct Case {
  int err;
  bool datagram;
  int wsa;
  DWORD completion;
};

// The readings the library depends on, and the datagram exception.
const Case kCases[] = {
    {ECONNREFUSED, false, WSAECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {ECONNREFUSED, true, WSAECONNRESET, ERROR_PORT_UNREACHABLE},
    {ECONNRESET, false, WSAECONNRESET, ERROR_NETNAME_DELETED},
    {EPIPE, false, WSAECONNRESET, ERROR_NETNAME_DELETED},
    {ETIMEDOUT, false, WSAETIMEDOUT, ERROR_SEM_TIMEOUT},
    {EHOSTUNREACH, true, WSAEHOSTUNREACH, ERROR_HOST_UNREACHABLE},
    {EINPROGRESS, false, WSAEWOULDBLOCK, ERROR_IO_PENDING},
};

TEST(ErrorsTest, ErrnoReadsAsWindowsDoesAtTheCallAndInTheCompletion) {
  for (const Case& c : kCases) {
    Platform::WinError e = Platform::MapErrno(c.err, c.datagram);
    EXPECT_EQ(e.wsa, c.wsa) << c.err;
    EXPECT_EQ(e.completion, c.completion) << c.err;
  }
}

TEST(ErrorsTest, AnUnlistedErrnoStillReadsAsANetworkError) {
  Platform::WinError e = Platform::MapErrno(EDOM);
  EXPECT_EQ(e.wsa, WSAENETDOWN);
  EXPECT_NE(e.completion, 0u);
}

}  // namespace
}  // namespace ZelkorTest
