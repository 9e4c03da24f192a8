// The two calls of the Direct3D 11 backend that go to the system through
// replaceable pointers: presenting a frame and making the device with its
// swap chain. Tests put stand-ins there to report a lost device or a
// covered window, and to count or refuse new devices; the defaults call the
// system.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <d3d11.h>

typedef HRESULT GfxD3d11PresentFn(IDXGISwapChain *swap_chain, UINT sync_interval, UINT flags);
// A hardware device at feature level 11_0 with a swap chain as described.
typedef HRESULT GfxD3d11CreateFn(const DXGI_SWAP_CHAIN_DESC *desc, IDXGISwapChain **swap_chain,
                                 ID3D11Device **device, ID3D11DeviceContext **context);

extern GfxD3d11PresentFn *g_gfx_d3d11_present;
extern GfxD3d11CreateFn *g_gfx_d3d11_create;

// The system's own calls, which the defaults are and a stand-in may pass on to.
HRESULT gfx_d3d11_present_system(IDXGISwapChain *swap_chain, UINT sync_interval, UINT flags);
HRESULT gfx_d3d11_create_system(const DXGI_SWAP_CHAIN_DESC *desc, IDXGISwapChain **swap_chain,
                                ID3D11Device **device, ID3D11DeviceContext **context);
