#pragma once
// What the sign-in fields report to their window: focus taken and editing
// ended, with the field's tag. Both methods do nothing unless overridden.

class ZTTextfieldDelegate {
public:
    virtual ~ZTTextfieldDelegate() = default;
    virtual void textfieldBecomeFirstResponder(int /*tag*/) {}
    virtual void textfieldBecomeDeactive(int /*tag*/) {}
};
using ZTPWDTextfieldDelegate = ZTTextfieldDelegate;
