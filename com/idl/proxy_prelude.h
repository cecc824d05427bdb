// Forced in front of the proxy code widl generates: the IUnknown proxies of rpcrt4 that
// the generated tables name, which mingw-w64's headers do not declare, and the class ID
// of our proxy/stub factory. That class is ours alone: the default (the first interface's
// ID) is the class other OPC products' proxies register for the same interfaces.
#pragma once
#include <objbase.h>

#define PROXY_CLSID_IS {0x6B1D9A52, 0x3C7E, 0x4F0A, {0x9E, 0x21, 0x5A, 0x8C, 0x0D, 0x3F, 0x7B, 0x15}}

HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown* self, REFIID riid, void** object);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown* self);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown* self);
