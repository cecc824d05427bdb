// DllMain, DllRegisterServer and DllUnregisterServer of ZelOpcPS.dll, the proxy/stub DLL
// of the OPC DA and OPC Common interfaces. The interface IDs are the standard ones that
// every OPC product shares, so the DLL takes an interface only where no other product's
// proxy is registered for it, and gives back only the entries that lead to itself: the
// marshalling other OPC products installed on the same computer stays theirs.
//
// Registry entries under HKEY_CLASSES_ROOT:
//   CLSID\{proxy class}                     "PSFactoryBuffer"
//   CLSID\{proxy class}\InProcServer32      this DLL's path, ThreadingModel "Both"
//   Interface\{iid}                         the interface name
//   Interface\{iid}\NumMethods              its method count
//   Interface\{iid}\ProxyStubClsid32        {proxy class}
// An interface's entry leads to us when the InProcServer32 file of the class it names is
// a file named like this DLL (in any folder: an installation that moved, or a class ID an
// older build of ours used).
#include <windows.h>
#include <olectl.h>
#include <rpcproxy.h>
#include <wchar.h>

extern const ProxyFileInfo* aProxyFileList[];
extern const CLSID CLSID_PSFactoryBuffer;  // ours, from proxy_prelude.h

static HINSTANCE g_module;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

// The default value of HKCR\path as text; FALSE when missing or not a text.
static BOOL ReadDefault(const wchar_t* path, wchar_t* out, DWORD chars) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return FALSE;
  DWORD type = 0, bytes = (chars - 1) * sizeof(wchar_t);
  LONG rc = RegQueryValueExW(key, NULL, NULL, &type, (BYTE*)out, &bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return FALSE;
  out[bytes / sizeof(wchar_t)] = 0;  // the stored text need not end in a zero
  return TRUE;
}

static BOOL WriteText(const wchar_t* path, const wchar_t* name, const wchar_t* value) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path, 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL) != ERROR_SUCCESS)
    return FALSE;
  LONG rc = RegSetValueExW(key, name, 0, REG_SZ, (const BYTE*)value, (DWORD)((wcslen(value) + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

static const wchar_t* FileName(const wchar_t* path) {
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p; ++p)
    if (*p == L'\\' || *p == L'/') name = p + 1;
  return name;
}

static BOOL ModulePath(wchar_t* out, DWORD chars) {
  DWORD n = GetModuleFileNameW(g_module, out, chars);
  return n > 0 && n < chars;
}

// Whether HKCR\Interface\{iid} names a proxy class; *ours tells whether that class's
// server is this DLL, and clsid receives the class's text.
static BOOL ProxyOf(const wchar_t* iid, BOOL* ours, wchar_t* clsid, DWORD chars) {
  wchar_t path[128], server[MAX_PATH + 1], self[MAX_PATH + 1];
  *ours = FALSE;
  swprintf(path, 128, L"Interface\\%ls\\ProxyStubClsid32", iid);
  if (!ReadDefault(path, clsid, chars)) return FALSE;
  swprintf(path, 128, L"CLSID\\%ls\\InProcServer32", clsid);
  // A class without a server file is no proxy anybody can load: nobody's.
  if (!ReadDefault(path, server, MAX_PATH + 1)) return FALSE;
  if (ModulePath(self, MAX_PATH + 1)) *ours = _wcsicmp(FileName(server), FileName(self)) == 0;
  return TRUE;
}

static void GuidText(const GUID* g, wchar_t* out) { StringFromGUID2(g, out, 40); }

HRESULT WINAPI DllRegisterServer(void) {
  wchar_t self[MAX_PATH + 1], ps[40], path[128];
  if (!ModulePath(self, MAX_PATH + 1)) return E_FAIL;
  GuidText(&CLSID_PSFactoryBuffer, ps);
  swprintf(path, 128, L"CLSID\\%ls", ps);
  if (!WriteText(path, NULL, L"PSFactoryBuffer")) return SELFREG_E_CLASS;
  swprintf(path, 128, L"CLSID\\%ls\\InProcServer32", ps);
  if (!WriteText(path, NULL, self) || !WriteText(path, L"ThreadingModel", L"Both")) return SELFREG_E_CLASS;
  for (const ProxyFileInfo** file = aProxyFileList; *file; ++file) {
    for (unsigned i = 0; i < (*file)->TableSize; ++i) {
      const CInterfaceStubHeader* h = &(*file)->pStubVtblList[i]->header;
      wchar_t iid[40], other[40], name[128], count[16];
      BOOL ours = FALSE;
      GuidText(h->piid, iid);
      if (ProxyOf(iid, &ours, other, 40) && !ours) continue;  // another product's proxy
      MultiByteToWideChar(CP_ACP, 0, (*file)->pNamesArray[i], -1, name, 128);
      name[127] = 0;
      swprintf(count, 16, L"%lu", (unsigned long)h->DispatchTableCount);
      swprintf(path, 128, L"Interface\\%ls", iid);
      if (!WriteText(path, NULL, name)) return SELFREG_E_CLASS;
      swprintf(path, 128, L"Interface\\%ls\\NumMethods", iid);
      if (!WriteText(path, NULL, count)) return SELFREG_E_CLASS;
      swprintf(path, 128, L"Interface\\%ls\\ProxyStubClsid32", iid);
      if (!WriteText(path, NULL, ps)) return SELFREG_E_CLASS;
    }
  }
  return S_OK;
}

HRESULT WINAPI DllUnregisterServer(void) {
  wchar_t ps[40], path[128];
  GuidText(&CLSID_PSFactoryBuffer, ps);
  for (const ProxyFileInfo** file = aProxyFileList; *file; ++file) {
    for (unsigned i = 0; i < (*file)->TableSize; ++i) {
      wchar_t iid[40], clsid[40];
      BOOL ours = FALSE;
      GuidText((*file)->pStubVtblList[i]->header.piid, iid);
      if (!ProxyOf(iid, &ours, clsid, 40) || !ours) continue;
      swprintf(path, 128, L"Interface\\%ls", iid);
      RegDeleteTreeW(HKEY_CLASSES_ROOT, path);
      // The class of an older build of ours goes with the interfaces that named it.
      if (_wcsicmp(clsid, ps) != 0) {
        swprintf(path, 128, L"CLSID\\%ls", clsid);
        RegDeleteTreeW(HKEY_CLASSES_ROOT, path);
      }
    }
  }
  wchar_t server[MAX_PATH + 1], self[MAX_PATH + 1];
  swprintf(path, 128, L"CLSID\\%ls\\InProcServer32", ps);
  if (ReadDefault(path, server, MAX_PATH + 1) && ModulePath(self, MAX_PATH + 1) &&
      _wcsicmp(FileName(server), FileName(self)) == 0) {
    swprintf(path, 128, L"CLSID\\%ls", ps);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, path);
  }
  return S_OK;
}
