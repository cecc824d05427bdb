// Host name and IPv4 addresses on Winsock and the IP helper API.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "common/platform/host.h"
#include "common/platform/win_text.h"

std::string LocalHostName() {
  wchar_t buf[256] = {};
  DWORD n = 255;
  // 255 of the 256 places are offered. On success n holds the name's length without the
  // terminator, so the view takes just the name.
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return NarrowText(std::wstring_view(buf, n));
}

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls: a few tries with the size asked for.
  for (int i = 0; i < 3 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into size, and the next pass
    // grows the buffer to that size.
    rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // After three overflows, or any other error, no address is returned at all.
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      // Each unicast address is checked for AF_INET before it is read as a sockaddr_in, even
      // though only AF_INET was asked for.
      if (u->Address.lpSockaddr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(text);
    }
  }
  return out;
}

// HeapCompact joins the free blocks of the process heap and may decommit them. Its result, the
// largest free block, is not needed.
void ReleaseFreeHeap() { (void)HeapCompact(GetProcessHeap(), 0); }
