#pragma once
// Text field of the sign-in windows that reports focus changes to its
// ztdelegate. Text sits 10 points from the sides and 5 from top and bottom.
// Qt's QLineEdit already gives Ctrl+X/C/V/A; a password field refuses copy
// and cut (ZTPasswordsTextField), and nothing here changes that.

#include "client/signin/ZTTextfieldDelegate.h"

#include <QLineEdit>

class ZTUserTextField : public QLineEdit {
public:
    explicit ZTUserTextField(int tag = 0, QWidget* parent = nullptr) : QLineEdit(parent), tag_(tag) {
        setTextMargins(10, 5, 10, 5);
        setFrame(false);
    }
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    ZTTextfieldDelegate* ztdelegate = nullptr;  // not owned

protected:
    void focusInEvent(QFocusEvent* e) override {
        QLineEdit::focusInEvent(e);
        if (ztdelegate) ztdelegate->textfieldBecomeFirstResponder(tag_);
    }
    void focusOutEvent(QFocusEvent* e) override {
        QLineEdit::focusOutEvent(e);
        if (ztdelegate) ztdelegate->textfieldBecomeDeactive(tag_);
    }

private:
    int tag_;
};
