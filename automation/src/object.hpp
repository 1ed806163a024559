#pragma once
// The control as a component object: one tessaline::Qorvane behind the dual interface _Qorvane
// (IUnknown, IDispatch and the accessors by vtable), a connection point for its source
// interface, ITessalineOptions, ITessalineOutcomes and ITessalineMessages. The object belongs to
// the thread that created it, and is destroyed there (or after that thread has ended).

#include <tessaline/automation.h>

namespace tessaline::automation {

// A new object with one reference, answering riid in *ppv, or a failure with *ppv null.
HRESULT CreateControl(const IID* riid, void** ppv);

}  // namespace tessaline::automation
