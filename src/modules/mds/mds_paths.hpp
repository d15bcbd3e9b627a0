/*
 * Gives the sync module shared names for its nodes, split into per-group nodes under
 * /QV/MDS/GROUPS and per-device nodes. Each string is a template and no valid path until its
 * placeholder is replaced. Being inline, each constant is one object across all source files that
 * include it.
 */
#pragma once

// Node path templates of the sync module: "$group$" and "$device$" are
// filled per group and per device.
namespace qvn::mds_paths {

inline constexpr const char* kLocked = "/QV/MDS/GROUPS/$group$/LOCKED";
inline constexpr const char* kKeepAlive = "/QV/MDS/GROUPS/$group$/KEEPALIVE";
inline constexpr const char* kStatus = "/QV/MDS/GROUPS/$group$/STATUS";
inline constexpr const char* kDevices = "/QV/MDS/GROUPS/$group$/DEVICES";

inline constexpr const char* kTimebase = "/$device$/system/properties/timebase";
inline constexpr const char* kTime = "/$device$/status/time";
inline constexpr const char* kExtClk = "/$device$/system/extclk";
inline constexpr const char* kSyncEnable = "/$device$/system/syncenable";
// Takes seconds as a double, unlike kTimestamp, which takes ticks as an integer.
inline constexpr const char* kSyncTime = "/$device$/system/synctime";
inline constexpr const char* kSyncReset = "/$device$/system/syncreset";
inline constexpr const char* kBoardRevision = "/$device$/system/boardrevisions/0";

inline constexpr const char* kEnable = "/$device$/raw/mds/enable";
inline constexpr const char* kSource = "/$device$/raw/mds/source";
inline constexpr const char* kDrive = "/$device$/raw/mds/drive";
// The TV sequence writes 15 to both this node and kEpsilonHigh.
inline constexpr const char* kEpsilonLow = "/$device$/raw/mds/epsilonlow";
inline constexpr const char* kEpsilonHigh = "/$device$/raw/mds/epsilonhigh";
inline constexpr const char* kSyncValid = "/$device$/raw/mds/syncvalid";
// Used both ways by the TV sequence: read for the devices' present stamps, then written with the
// stamp to load, after which kDspReset is set.
inline constexpr const char* kTimestamp = "/$device$/raw/mds/timestamp";
inline constexpr const char* kDspReset = "/$device$/raw/mds/dspreset";
inline constexpr const char* kArmed = "/$device$/raw/mds/armed";
inline constexpr const char* kOscResetMask = "/$device$/raw/mds/oscresetmask";
inline constexpr const char* kOscReset = "/$device$/raw/mds/oscreset";

inline constexpr const char* kStart = "/$device$/raw/mds/start";
inline constexpr const char* kReady = "/$device$/raw/mds/ready";
inline constexpr const char* kTrigger = "/$device$/raw/mds/trigger";
inline constexpr const char* kIndex = "/$device$/raw/mds/index";
inline constexpr const char* kMeasure = "/$device$/raw/mds/measure";
inline constexpr const char* kTrigDelay = "/$device$/raw/mds/trigdelay";
// A different branch from kTimestamp, not just other letter case: RAW/SYSTEM/MDS instead of
// raw/mds, so the two cannot be swapped.
inline constexpr const char* kNoraxTimestamp = "/$device$/RAW/SYSTEM/MDS/TIMESTAMP";
inline constexpr const char* kMode = "/$device$/raw/system/mds/mode";
inline constexpr const char* kReferenceSource = "/$device$/system/clocks/referenceclock/source";
inline constexpr const char* kReferenceStatus = "/$device$/system/clocks/referenceclock/status";

}  // namespace qvn::mds_paths
