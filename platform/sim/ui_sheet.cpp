// Property sheets: pages made by providers, and PropertySheetW answered by the property
// sheet agent (platform/sim/ui_agent.h). The sheet destroys its pages when it ends.
#include <map>
#include <mutex>

#include "platform/sim/ui_agent.h"

namespace {

// The address of this heap record, cast, is the page's HPROPSHEETPAGE.
struct Page {
    sim::PropertyPage page;
};

// The mutex guards the page map, the agent and the log. A handle is valid exactly while it is a
// key in the map.
struct SheetState {
    std::mutex mutex;
    std::map<HPROPSHEETPAGE, Page*> pages;
    sim::PropertySheetAgent agent;
    std::vector<sim::PropertySheetRequest> log;
};

// The state is built on first use and never deleted, so it stays usable during static destruction
// at exit.
SheetState& Sheets() {
    static SheetState* state = new SheetState;
    return *state;
}

// Removes the handle and returns its record in one locked step, so two callers cannot both get the
// same page. The caller then owns the record and must delete it. An unknown or already taken
// handle gives nullptr.
Page* TakePage(HPROPSHEETPAGE handle) {
    SheetState& s = Sheets();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.pages.find(handle);
    if (it == s.pages.end()) return nullptr;
    Page* page = it->second;
    s.pages.erase(it);
    return page;
}

bool IsPage(HPROPSHEETPAGE handle) {
    SheetState& s = Sheets();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.pages.count(handle) != 0;
}

}  // namespace

namespace sim {

HPROPSHEETPAGE CreatePropertyPage(PropertyPage page) {
    auto* record = new Page{std::move(page)};
    auto handle = reinterpret_cast<HPROPSHEETPAGE>(record);
    SheetState& s = Sheets();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pages[handle] = record;
    return handle;
}

size_t LivePropertyPages() {
    SheetState& s = Sheets();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.pages.size();
}

void SetPropertySheetAgent(PropertySheetAgent agent) {
    SheetState& s = Sheets();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.agent = std::move(agent);
}

std::vector<PropertySheetRequest> PropertySheetLog() {
    SheetState& s = Sheets();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.log;
}

}  // namespace sim

INT_PTR WINAPI PropertySheetW(LPCPROPSHEETHEADERW lppsph) {
    // A header shorter than the first version, or a sheet without pages, is refused.
    if (!lppsph || lppsph->dwSize < PROPSHEETHEADERW_V1_SIZE || lppsph->nPages == 0 ||
        !lppsph->phpage) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    sim::PropertySheetRequest request;
    request.owner = lppsph->hwndParent;
    request.caption = lppsph->pszCaption ? lppsph->pszCaption : u"";
    request.flags = lppsph->dwFlags;
    std::vector<HPROPSHEETPAGE> handles;
    for (UINT i = 0; i < lppsph->nPages; ++i) {
        HPROPSHEETPAGE handle = lppsph->phpage[i];
        // Every handle is checked before the sheet is logged or shown. When one fails, no page has
        // been taken, so the caller still owns them all.
        if (!IsPage(handle)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        handles.push_back(handle);
    }
    for (HPROPSHEETPAGE handle : handles) {
        Page* page = nullptr;
        {
            std::lock_guard<std::mutex> lock(Sheets().mutex);
            page = Sheets().pages[handle];
        }
        request.pages.push_back(page->page);
    }
    sim::PropertySheetAgent agent;
    {
        std::lock_guard<std::mutex> lock(Sheets().mutex);
        // Logged before the agent answers, so an agent that reads the log finds its own sheet
        // there as the last entry.
        Sheets().log.push_back(request);
        agent = Sheets().agent;
    }
    // The agent is a copy, called without the lock: std::mutex is not recursive, so an agent that
    // created or destroyed a page would otherwise deadlock.
    bool accepted = agent ? agent(request) : true;
    for (HPROPSHEETPAGE handle : handles) {
        Page* page = TakePage(handle);
        // A page the agent destroyed, or a handle listed twice, is skipped here. With {A, A} the
        // request shows two pages, but A is applied and deleted once.
        if (!page) continue;
        if (accepted && page->page.apply) page->page.apply();
        delete page;
    }
    return accepted ? 1 : 0;
}

BOOL WINAPI DestroyPropertySheetPage(HPROPSHEETPAGE hPage) {
    Page* page = TakePage(hPage);
    if (!page) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete page;
    return TRUE;
}
