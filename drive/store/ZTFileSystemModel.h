#pragma once
// The item model "FileSystem": ZTItem with its kinds ZTRoot, ZTCategory,
// ZTFile and ZTDirectory (one table), and the records ZTFileCache,
// ZTFileUpload, ZTDirectUpload and ZTLog. Numeric attributes start at 0 / NO,
// text attributes nil. Deleting an item deletes its children, its cache record
// and its upload record.

#include "platform/objectstore/Model.h"

#include <memory>

namespace zt {

class ZTFileSystemModel {
public:
    // Bump when an attribute, entity or index is added; the store migrates in place.
    static constexpr int kVersion = 1;
    static inline const QString kFetchWaitUploadFile = QStringLiteral("FETCH_WAITUPLOADFILE");

    // The model, built once.
    static std::shared_ptr<const objectstore::Model> model();
};

}  // namespace zt
