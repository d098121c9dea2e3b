/*
 * Only supplies the three image names and the release mode; all behaviour comes from
 * ZTImageButton.
 */
#pragma once
// The server button of the sign-in window.

#include "client/signin/ZTImageButton.h"

class ZTWannaServerSettingButton : public ZTImageButton {
public:
    explicit ZTWannaServerSettingButton(QWidget* parent = nullptr)
        : ZTImageButton(QStringLiteral("Setting-Normal"), QStringLiteral("Setting-Enter"), QStringLiteral("Setting-Gray"),
                        OnRelease::NormalImage, parent) {}
};
