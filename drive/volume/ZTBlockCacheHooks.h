#pragma once
// Wires the block cache (ZTFileCacheManager) to the drive service: bitmap
// files in the bitmap folder of the shared cache folders, commits through the
// coordinator's item store, the requesting program of the file-system request
// being served, and download alerts through the coordinator (action
// "ZTDownload"), and the cache sweeps' test of backing files open on the
// volume. The hooks are process-wide; the coordinator that installed
// them last is the one they use, and removeBlockCacheHooks drops them again.

class ZTFileSystemCoordinator;

void installBlockCacheHooks(ZTFileSystemCoordinator& coordinator);
void removeBlockCacheHooks(ZTFileSystemCoordinator& coordinator);
