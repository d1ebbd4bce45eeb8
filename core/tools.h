// The tool registry, the one dispatcher `callTool`, the argument readers and the helpers that every
// tool shares (coordinates of the last capture, user paths, the owner's confirmation).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ganchos.h"
#include "core/json.h"
#include "core/util.h"

using Content = Json;  // {"type":"text","text"} or {"type":"image","data","mimeType"}
using P = Json;        // one property definition inside a schema

struct ToolResult {
  std::vector<Content> content;
  bool isError = false;
};
Json toolResultJson(const ToolResult& r);  // {"content": [...], "isError": true only when set}

// A tool function takes the argument map (a JSON object) and returns its result or an error.
using ToolFn = std::function<Result<ToolResult>(Json& args)>;

struct Tool {
  std::string Name;
  std::string Desc;
  std::string Cat;
  Json Schema;
  ToolFn Fn;
};

// ---- registry -----------------------------------------------------------------------------

extern std::vector<Tool*> toolList;
extern std::map<std::string, Tool*> toolByName;
extern std::map<std::string, std::string> categoryLabels;
void reg(Tool t);
// Tests only: empties the registry (and puts back the base labels and `coordenadas`).
void resetRegistryForTests();
// Stage 1 package state of this module: the seven base labels and the shared `coordenadas`.
void toolsEtapa1();

// ---- schema and result builders -----------------------------------------------------------

Json schema(Json properties, std::vector<std::string> required = {});
P pStr(const std::string& desc);
P pNum(const std::string& desc);
P pBool(const std::string& desc);
P pEnum(const std::string& desc, std::vector<std::string> values);
extern P coordenadas;
ToolResult txt(const std::string& text);
ToolResult jsonTxt(const Json& v);
ToolResult jsonTxt(const JRec& v);
Content textItem(const std::string& text);
Content imageItem(const std::string& base64, const std::string& mime);

// ---- argument readers ---------------------------------------------------------------------

std::string sArg(const Json& args, const std::string& key, const std::string& def);
double nArg(const Json& args, const std::string& key, double def);
bool bArg(const Json& args, const std::string& key, bool def);
bool hasArg(const Json& args, const std::string& key);

// ---- dispatcher ---------------------------------------------------------------------------

// args may be null (absent). Every caller outside a tool runs tools through here.
ToolResult callTool(const std::string& name, Json args, const std::string& origin);
// The tools a caller may see: {"name","description","inputSchema"} in registry order.
std::vector<Json> toolDefs();


// The owner test: lower-cased origin begins with "panel", or equals "vanto panel" or "vanto voz".
bool vtEsDueno(const std::string& origin);

// ---- last capture and coordinates ---------------------------------------------------------

struct LastShot {
  bool valid = false;
  int x = 0, y = 0;
  double scale = 1;
};
extern LastShot lastShot;
extern std::mutex lastShotMu;
void setLastShot(int x, int y, double scale);
LastShot getLastShot();
struct ScreenPoint { int x = 0, y = 0; };
Result<ScreenPoint> toScreen(const Json& args, const std::string& xk, const std::string& yk);

// ---- paths and confirmation ---------------------------------------------------------------

std::string expandPath(const std::string& p);
std::string knownFolder(const std::string& word);
// One of the folder words ("escritorio", "downloads", "música", ...), given lower-case.
bool isFolderWord(const std::string& word);
// The PowerShell script that asks Windows for a folder word ("" for an unknown word).
std::string knownFolderScript(const std::string& word);
// Test seam: where knownFolder asks (empty: userFolder of the platform layer, given the .NET
// folder name); tests put a stand-in here and empty the cache.
extern std::function<std::string(const std::string& which)> knownFolderSource;
void resetFolderCacheForTests();
Status needConfirm(const std::string& kind, const std::string& question);
bool confirmOnPC(const std::string& question);
// Test seam: the box that confirmOnPC shows (empty: messageBoxTimeout); tests put a stand-in here.
extern std::function<int(const std::string& text, const std::string& caption, uint32_t style, uint32_t ms)> confirmBox;
void vtMigrarConfirmaciones();
void vtPonerConfirmaciones(bool on);

// ---- start-up step ----------------------------------------------------------------------------

void toolsInicio();  // the 32 base tools
