// The GR&R graph: loads, file watch, the chart, the summaries and the gestures.
#include "graph_grr.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QUrl>

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "ZelkAlert.h"
#include "ZelkPaths.h"
#include "ZelkUtilDraw.h"
#include "draw/pf_draw.h"
#include "graph_base.h"
#include "number/pf_number.h"
#include "page_parts.h"

// Static, so every graph_grr shares this one count of ticks that saw a change; both checks in
// onTimer_fileMonitor pass it to WatchedFiles::settled with 3.
int graph_grr::s_fileChangeCount = 0;

// One colour per golden sample, picked by n % 25 in drawSamples and drawLegend, so a 26th sample
// takes the first colour again.
const float graph_grr::kSampleColours[25][3] = {
    {0.8f, 0.2f, 0},    {0, 0.8f, 1},     {0, 0.6f, 0},       {0, 0.4f, 0.4f},    {0, 0.4f, 1},
    {0, 0, 0.8f},       {0.4f, 0.2f, 0.6f}, {0.8f, 0, 0.6f},  {1, 0.2f, 0},       {1, 0.4f, 1},
    {0, 0.8f, 0},       {0, 0.6f, 0.6f},  {0, 0.6f, 1},       {0, 0, 1},          {0.6f, 0, 0.8f},
    {1, 0, 0.6f},       {0.8f, 0.2f, 0.2f}, {0.6f, 0.4f, 0.2f}, {0.8f, 0.6f, 0},  {0, 1, 0},
    {0, 0.8f, 0.8f},    {1, 0.8f, 0},     {0.2f, 0.4f, 1},    {0.6f, 0.2f, 1},    {1, 0, 1}};

namespace {

using pf::draw::Context;
using pf::number::text;

// Joined to the application's resource path in the constructor to give the criteria file the model
// reads.
const char kCriteriaFile[] = "Quastel.grrConfig.csv";
// The prompt as shown: in capitals.
const char kDropPrompt[] = "DROP GRR CSV FILE";
// Green and red of the texts.
const double kGreen[3] = {0, 0.5333333611488342, 0};
const double kRed[3] = {0.800000011920929, 0, 0};

// A value counts as present unless it is the no-value marker; measured also refuses NaN, so only
// values that can be placed on the plot pass.
bool present(double v) { return v != kZelk_noValue; }
bool measured(double v) { return present(v) && !std::isnan(v); }

// Null data, data without URLs, or URLs that are all remote give false; one local file among them
// is enough to offer the drop.
bool offersFiles(const QMimeData* data) {
    if (!data || !data->hasUrls()) return false;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) return true;
    return false;
}

// Text colour by a verdict: green pass, red fail, else black.
void fillByResult(Context& ctx, int result, double alpha) {
    if (result == kGrrResult_pass)
        ctx.setFillColor(kGreen[0], kGreen[1], kGreen[2], alpha);
    else if (result == kGrrResult_fail)
        ctx.setFillColor(kRed[0], kRed[1], kRed[2], alpha);
    else
        ctx.setFillColor(0, 0, 0, alpha);
}

// The largest size from `start` down in steps of 0.1 at which the text is
// narrower than `room`; never below 1 point.
double fitFont(Context& ctx, const char* family, const std::string& s, double start, double room) {
    // The font is set on ctx at every step, so the context is left at the size returned and
    // callers draw straight after with it.
    double size = start;
    ctx.setFont(family, size);
    while (size > 1.0 && !(ZUTIL_GetTextWidth(&ctx, s.c_str()) < room)) {
        size = std::max(1.0, size - 0.1);
        ctx.setFont(family, size);
    }
    return size;
}

// ASCII letters only, and null gives an empty string; "Ab1" becomes "ab1", so serial numbers match
// in drawSamples whatever their letter case.
std::string lowered(const char* s) {
    std::string out(s ? s : "");
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
}

}  // namespace

// The criteria file is stamped before it is opened, as the inputs are in loadFiles, so a write
// during the open still shows up as a change.
graph_grr::graph_grr(QWidget* parent) : QWidget(parent), _model(text("%s/%s", ZUTIL_GetAppResPath(), kCriteriaFile)) {
    setAcceptDrops(true);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // render fills every pixel with white before drawing, so Qt need not clear the background
    // before paintEvent.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The timer's ticks run onTimer_fileMonitor, which checks the criteria file and the input
    // files.
    _fileMonitor = morvell::WatchedFiles::timer(this, [this] { onTimer_fileMonitor(); });
    const std::vector<std::string> criteria{_model.criteriaFileName()};
    const std::vector<morvell::FileStamp> stamps = morvell::WatchedFiles::stampsOf(criteria);
    _model.openCriteria();
    // Criteria that did not load are not used, nor watched.
    if (!_model.criteriaFileName().empty()) criteriaFile.watch(criteria, stamps);
}

// The timer is stopped first so no tick reaches this object while it is being torn down.
graph_grr::~graph_grr() {
    _fileMonitor->stop();
    delete popupMenu;
}

// The file is re-stamped before the reload, so the change that triggered it is not seen again on
// the next tick.
void graph_grr::loadCriteria() {
    const std::vector<std::string> criteria{_model.criteriaFileName()};
    criteriaFile.watch(criteria, morvell::WatchedFiles::stampsOf(criteria));
    _model.loadCriteria();
}

// ---- setters

void graph_grr::setDispColIdx(int index) {
    // Redraws only when the model reports that the selection changed; the same goes for
    // setDispTesterIdx.
    if (_model.selectColumn(index)) update();
}

void graph_grr::setDispTesterIdx(int index) {
    if (_model.selectTester(index)) update();
}

void graph_grr::setShowTestLimit(bool on) {
    _showTestLimit = on;
    update();
}

void graph_grr::setShowLimitText(bool on) {
    _showLimitText = on;
    update();
}

// The capture itself happens in the next paintEvent, which sends a capture rendering to the
// clipboard once and clears the flag.
void graph_grr::setDoCapture() {
    _doCapture = true;
    update();
}

void graph_grr::copyToClipboard(QObject*) { setDoCapture(); }

void graph_grr::exportImage() {
    // The drawing names the picture: draw first, then take a copy of the name it set
    // (a pointer into it taken before the drawing would point at freed text).
    const QImage image = render(true);
    const std::string name = img_file_name;
    graph_exportImage(image, name.c_str());
}

void graph_grr::beep() { std::printf("beep\n"); }
void graph_grr::honk() { std::printf("honk\n"); }

// ---- loads

bool graph_grr::loadFiles(const std::vector<std::string>& paths, bool fresh) {
    // Stopped so no tick can start a reload while this load runs; it is started again below on
    // both paths when there are files to watch.
    _fileMonitor->stop();
    // Stamped before the read: a row written while the files are read is a change still to come.
    const std::vector<morvell::FileStamp> stamps = morvell::WatchedFiles::stampsOf(paths);
    // The new analysis is built beside the one on display, which stays when the
    // files are refused: the refusal has raised its own alert, and a second one
    // about the missing table would only hide the reason.
    const unsigned long alertsBefore = ZelkAlert_shownCount();
    if (!_model.load(paths, fresh)) {
        // An alert is raised here only when the model's load raised none of its own.
        if (ZelkAlert_shownCount() == alertsBefore) {
            std::string names;
            for (const std::string& p : paths) names += "\n" + p;
            ZelkAlert_show("GRR CSV INPUT ERROR", ("the csv files could not be opened" + names).c_str());
        }
        // A refused reload is not tried again until the files change once more.
        inputFiles.keepAfterFailedReload(fresh, paths, stamps);
        // With nothing watched the timer stays stopped until a later load succeeds.
        if (!inputFiles.empty()) _fileMonitor->start();
        update();
        return false;
    }
    // The new paths are watched with the stamps taken before the read, so any write made during
    // the read still counts as a change.
    inputFiles.watch(paths, stamps);
    _fileMonitor->start();
    // The sink learns whether this was a fresh drop or a reload of the same files.
    if (_evtSink) _evtSink->OnCsvFileDropped(fresh);
    update();
    return true;
}

// A criteria change wins over an input change on the same tick and reloads the inputs with fresh
// set, since the verdicts depend on the criteria. Each branch acts only once settled reports the
// files settled on the shared count.
void graph_grr::onTimer_fileMonitor() {
    // The criteria and the measurements share one count of ticks; new criteria
    // judge the files afresh.
    if (criteriaFile.changed() && morvell::WatchedFiles::settled(s_fileChangeCount, 3)) {
        loadCriteria();
        if (!inputFiles.empty()) {
            // The list is copied because loadFiles rewrites inputFiles through watch or
            // keepAfterFailedReload while it runs.
            const std::vector<std::string> again = inputFiles.files();
            loadFiles(again, true);
        }
        return;
    }
    if (!inputFiles.changed() || !morvell::WatchedFiles::settled(s_fileChangeCount, 3)) return;
    const std::vector<std::string> again = inputFiles.files();
    loadFiles(again, false);
}

// ---- drawing

QImage graph_grr::render(bool capture) {
    {
        // A widget of zero size still gets a 1 by 1 context, so the image is never empty.
        Context ctx(std::max(1, width()), std::max(1, height()));
        const int w = ctx.width(), h = ctx.height();
        ctx.setFillColor(1, 1, 1, 1);
        ctx.fillRect(0, 0, w, h);
        // When no chart can be drawn, drawChart leaves _plot empty and only the white background
        // remains.
        drawChart(ctx, capture);
        // The summaries follow the choice, whether or not a chart could be drawn.
        update_string();
        // The dashed drop highlight belongs on screen only, so captures never show it.
        if (isDragAndDropEntered && !capture) {
            const double dash[2] = {24, 4};
            ctx.setDash(dash, 2, 0);
            ctx.setLineWidth(4);
            ctx.setFillColor(1, 0.8, 0, 0.05000000074505806);
            ctx.setStrokeColor(1, 0.8, 0, 0.30000001192092896);
            ctx.fillRoundedRect(4, 4, w - 8, h - 8, 10);
            ctx.strokeRoundedRect(4, 4, w - 8, h - 8, 10);
            ctx.setDash(nullptr, 0, 0);
        }
        // With no manager in the model nothing is loaded, and the prompt is drawn near the middle
        // of the view.
        if (!_model.manager()) {
            ctx.setFont(pf::draw::kMonospaceBoldFont, 25);
            ctx.setFillColor(0.1, 0.2, 1, 0.75);
            ZUTIL_DrawText(&ctx, kDropPrompt, 0, w / 2.0, (h - 25) / 2.0);
        }
        // The image is copied so that it outlives the context, which ends at the closing brace.
        return ctx.image().copy();
    }
}

// The screen image and the clipboard image are rendered separately: the capture one leaves out the
// crosshair and the drop highlight. The flag is cleared before the capture render, so a paint
// caused by it does not copy again.
void graph_grr::paintEvent(QPaintEvent*) {
    const QImage image = render(false);
    QPainter p(this);
    p.drawImage(0, 0, image);
    if (_doCapture) {
        _doCapture = false;
        graph_copyImageToClipboard(render(true));
    }
}

// What one drawing of the chart works from: the model's item and range, and
// where the square plot sits.
struct graph_grr::Chart : grr_chartItem {
    // Both axes share lo and span, so the plot is square in values as well as pixels. For example,
    // with lo 0, hi 10, size 200 and x0 105, px(5) = 105 + 5/10·200 = 205. The y coordinates grow
    // upwards, with y0 at the bottom.
    double span = 0;
    double W = 0, H = 0;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0, size = 0, right = 0, top = 0;
    double step = 0, firstTick = 0;
    int dp = 0;

    double px(double v) const { return x0 + (v - lo) / span * size; }
    double py(double v) const { return y0 + (v - lo) / span * size; }
};

namespace {
const double kGridDash[2] = {8, 4};
// The corner texts' reach below and above their base line, and the gap the legend keeps.
constexpr double kTextDown = 3, kTextUp = 10, kGap = 4;
}  // namespace

void graph_grr::drawChart(Context& ctx, bool capture) {
    // _plot is reset first, so after any early return the gestures and the legend bounds see no
    // plot.
    _plot = PlotFrame{};
    Chart c;
    if (!_model.chartItem(c)) return;
    // The image name is set as soon as the item is known, even when the range check below fails.
    img_file_name = text("%s|%s", c.tName, c.itemTitle);
    if (!_model.chartRange(c, _showTestLimit)) return;
    layoutPlot(ctx, c);
    drawHeader(ctx, c);
    // A negative size means the margins take more than the view; the header is still drawn, but
    // nothing else is.
    if (c.size < 0) return;
    // The frame is recorded only for a plot that is actually drawn.
    _plot = PlotFrame{true, c.x0, c.y0, c.size, c.lo, c.hi, c.right, c.top};
    const double widestTick = drawFrameAndGrid(ctx, c);
    drawAxisNames(ctx, c, widestTick);
    drawIdentityLine(ctx, c);
    drawLimitBox(ctx, c);
    drawGrrLines(ctx, c);
    drawSamples(ctx, c);
    if (!capture) drawCrosshair(ctx, c);
    // The corner texts are placed first: the legend keeps clear of them.
    const std::vector<std::pair<std::string, double>> corner = placeCornerTexts(ctx, c);
    drawLegend(ctx, c, !corner.empty());
    drawCornerTexts(ctx, c, corner);
}

// The square plot centred in what the margins and the legend leave, and its ticks.
void graph_grr::layoutPlot(Context& ctx, Chart& c) {
    // The legend width is at least 90 and fits the widest label of all samples, not only the
    // golden ones.
    c.W = ctx.width();
    c.H = ctx.height();
    ctx.setFont(pf::draw::kMonospaceFont, 10);
    double legendWidth = 90;
    for (unsigned i = 0; i < c.T->sample_count(); ++i) {
        const grr_sample* s = c.T->sampleAt(i);
        legendWidth = std::max(legendWidth, ZUTIL_GetTextWidth(&ctx, text("%s_%-2d", s->serial_number(), int(s->test_count())).c_str()));
    }
    // For example, W 800, H 600, legend width 90 and a title: freeW = 800−105−220 = 475 and freeH
    // = 600−135−45 = 420. The size is 420, and the extra 55 is split so left becomes 132.5 and
    // right 247.5.
    double left = 105, right = 130 + legendWidth, top = *c.itemTitle ? 135 : 55, bottom = 45;
    const double freeW = c.W - left - right, freeH = c.H - top - bottom;
    const double size = std::min(freeW, freeH);
    if (freeW > size) {
        left += (freeW - size) / 2;
        right += (freeW - size) / 2;
    } else {
        top += (freeH - size) / 2;
        bottom += (freeH - size) / 2;
    }
    c.size = size;
    c.right = right;
    c.top = top;
    c.x0 = left;
    c.y0 = bottom;
    c.x1 = c.x0 + size;
    c.y1 = c.y0 + size;
    c.span = c.hi - c.lo;

    c.firstTick = c.lo;
    // calculateTickStep also moves firstTick to the first tick it picked.
    c.step = ZUTIL_calculateTickStep(1, &c.firstTick, c.lo, c.hi);
    // The decimals rise in steps of 3 until 10^dp·step reaches 1, capped at 30: a step of 0.002
    // gives 3 and a step of 5 gives 0. A zero or non-finite step leaves 0.
    _decimalPoint = 0;
    if (c.step != 0 && std::isfinite(c.step))
        while (std::pow(10.0, _decimalPoint) * std::fabs(c.step) < 1 && _decimalPoint < 30) _decimalPoint += 3;
    c.dp = int(_decimalPoint);
}

// Item and unit, the tester with its sample count, and the group average with its error.
void graph_grr::drawHeader(Context& ctx, const Chart& c) {
    const grr_tester* T = c.T;
    const grr_data* d = c.d;
    // A tester without a result array draws its column in the colour for an unknown result.
    const int colResult = T->pGrrResult() ? T->pGrrResult()[c.col] : kGrrResult_unknown;
    std::string header = c.itemTitle;
    // The unit is added unless it is empty or "NA" in any letter case.
    if (d->unit && *d->unit && strcasecmp(d->unit, "NA") != 0) header += text(" [%s]", d->unit);
    const double cx = c.x0 + c.size / 2;
    double fs = fitFont(ctx, pf::draw::kMonospaceFont, header, 25, c.size);
    ctx.setFillColor(0, 0, 0, 1);
    // When fitFont shrank the header, half the shrink is added so the text stays centred in its 25
    // point band.
    double y = c.H - 30 + (25 - fs) / 2;
    ZUTIL_DrawText(&ctx, header.c_str(), 0, cx, y);
    const unsigned g = c.goldenCount;
    const std::string who = text("[%s, %d sample%s]", c.tName, int(g), g > 1 ? "s" : "");
    fs = fitFont(ctx, pf::draw::kMonospaceFont, who, 12, c.size);
    fillByResult(ctx, T->grr_result(), 0.800000011920929);
    y = c.H - 47;
    ZUTIL_DrawText(&ctx, who.c_str(), 0, cx, y);
    const double groupAvg = grr_entry(T->pGroupAverage(), c.col);
    // The format is built first; for dp 3 it becomes "GroupAvg=%.6f".
    std::string avgLine = present(groupAvg) ? text(text("GroupAvg=%%.%df", c.dp + 3).c_str(), groupAvg) : "GroupAvg=NA";
    if (d->isGrrParam) {
        const double goldenAvg = grr_entry(c.G->pGroupAverage_golden(), c.col);
        if (present(groupAvg) && present(goldenAvg)) {
            // For example, a group average of 1.02, a golden average of 1.00 and a grr_limit of
            // 0.1 give (0.02·100)/0.1 = 20.0%.
            double e = (groupAvg - goldenAvg) * 100;
            // Without a limit there is no percent error, only NA.
            if (d->grr_limit == 0)
                e = std::numeric_limits<double>::infinity();
            else if (present(d->grr_limit))
                e /= d->grr_limit;
            avgLine += present(d->grr_limit) ? text(" (%6.1f%%)", e) : text(" (%6s%%)", "NA");
        }
    }
    // Each line goes below the previous one by that line's font size plus 5.
    y -= fs + 5;
    fs = fitFont(ctx, pf::draw::kMonospaceFont, avgLine, 12, c.size);
    fillByResult(ctx, d->isGrrParam ? colResult : kGrrResult_unknown, 1);
    ZUTIL_DrawText(&ctx, avgLine.c_str(), 0, cx, y);
    if (d->isGrrParam) {
        const std::string errLine = "GRR_ERR_MAX=" + grr_figure("%5.1f", 5, grr_entry(T->pGrrPctErrMax(), c.col)) +
                                    "%, GRR_ERR_MIN=" + grr_figure("%5.1f", 5, grr_entry(T->pGrrPctErrMin(), c.col)) + "%";
        y -= fs + 5;
        fs = fitFont(ctx, pf::draw::kMonospaceFont, errLine, 12, c.size);
        fillByResult(ctx, colResult, 1);
        ZUTIL_DrawText(&ctx, errLine.c_str(), 0, cx, y);
    }
}

// The frame and the dashed grid with its tick labels; the widest label's width.
double graph_grr::drawFrameAndGrid(Context& ctx, const Chart& c) {
    // Only ticks from lo up to, but not including, hi are drawn, with at most 1000 tried. The
    // widest label is returned so drawAxisNames can place the tester name clear of the labels.
    ctx.setLineCap(pf::draw::LineCap::round);
    ctx.setStrokeColor(0, 0, 0, 0.5);
    ctx.setLineWidth(0.5);
    ctx.strokeRect(c.x0, c.y0, c.size, c.size);
    ctx.setDash(kGridDash, 2, 0);
    ctx.setStrokeColor(0, 0, 0, 0.15);
    ctx.setLineWidth(0.4000000059604645);
    ctx.setFont(pf::draw::kMonospaceFont, 10);
    ctx.setFillColor(0, 0, 0, 1);
    const std::string tickFormat = text("%%.%df", c.dp);
    double widestTick = 0;
    if (c.step > 0 && std::isfinite(c.step) && std::isfinite(c.firstTick)) {
        for (int i = 0; i < 1000; ++i) {
            const double v = c.firstTick + i * c.step;
            if (!(v < c.hi)) break;
            if (v < c.lo) continue;
            ZUTIL_DrawLine(&ctx, c.x0, c.py(v), c.x1, c.py(v));
            ZUTIL_DrawLine(&ctx, c.px(v), c.y0, c.px(v), c.y1);
            const std::string label = text(tickFormat.c_str(), v);
            widestTick = std::max(widestTick, ZUTIL_GetTextWidth(&ctx, label.c_str()));
            ZUTIL_DrawText(&ctx, label.c_str(), 2, c.x0 - 5, c.py(v) - 4.000000059604645);
            ZUTIL_DrawText(&ctx, label.c_str(), 0, c.px(v), c.y0 - 20);
        }
    }
    ctx.setDash(nullptr, 0, 0);
    return widestTick;
}

// The golden tester under the plot, the tester shown up its left side.
void graph_grr::drawAxisNames(Context& ctx, const Chart& c, double widestTick) {
    ctx.setFont(pf::draw::kMonospaceBoldFont, 12);
    // When the golden group is the model's all group, no real golden tester exists and the warning
    // is drawn in its place.
    const bool pseudo = c.G == c.all;
    if (c.G->tester_type() == kTesterType_golden)
        ctx.setFillColor(0.800000011920929, 0.5333333611488342, 0, 0.75);
    else if (pseudo || c.G->tester_type() == kTesterType_psuedo_golden)
        ctx.setFillColor(0.800000011920929, 0, 0, 0.75);
    else
        ctx.setFillColor(0.75, 0.75, 0.75, 0.75);
    ZUTIL_DrawText(&ctx, pseudo ? "!!! PSUEDO_GOLDEN !!!" : c.gName, 0, c.x0 + c.size / 2, c.y0 - 39);
    if (c.T->grr_result() == kGrrResult_fail)
        ctx.setFillColor(0.5333333611488342, 0, 0, 0.75);
    else if (c.T->grr_result() == kGrrResult_pass)
        ctx.setFillColor(0, 0.5333333611488342, 0, 0.75);
    else
        ctx.setFillColor(0, 0, 0, 0.75);
    // The tester name is turned a quarter turn and placed 25 points beyond the widest tick label.
    ctx.drawText(c.tName, c.x0 - 25 - widestTick, c.y0 + c.size / 2 - ctx.textWidth(c.tName) / 2, M_PI / 2);
}

void graph_grr::drawIdentityLine(Context& ctx, const Chart& c) {
    ctx.setStrokeColor(0, 0.5, 0, 0.9);
    ctx.setLineWidth(0.5);
    ZUTIL_DrawLine(&ctx, c.x0, c.y0, c.x1, c.y1);
}

// The item's test limits as a box, each side only where it lies inside the range.
void graph_grr::drawLimitBox(Context& ctx, const Chart& c) {
    const grr_data* d = c.d;
    // A missing limit is replaced by the edge of the range. With upper 5, no lower, lo 0 and hi
    // 10, only the two sides at 5 are drawn, because dn equals lo.
    if (!_showTestLimit || !(present(d->limit_upper) || present(d->limit_lower))) return;
    const double up = present(d->limit_upper) ? d->limit_upper : c.hi;
    const double dn = present(d->limit_lower) ? d->limit_lower : c.lo;
    ctx.setStrokeColor(0, 0, 1, 0.5);
    ctx.setLineWidth(1);
    if (up < c.hi) {
        ZUTIL_DrawLine(&ctx, c.px(up), c.py(dn), c.px(up), c.py(up));
        ZUTIL_DrawLine(&ctx, c.px(dn), c.py(up), c.px(up), c.py(up));
    }
    if (dn > c.lo) {
        ZUTIL_DrawLine(&ctx, c.px(dn), c.py(dn), c.px(dn), c.py(up));
        ZUTIL_DrawLine(&ctx, c.px(dn), c.py(dn), c.px(up), c.py(dn));
    }
}

// The GR&R lines: vertical = horizontal ± grr_limit.
void graph_grr::drawGrrLines(Context& ctx, const Chart& c) {
    const grr_data* d = c.d;
    if (!present(d->grr_limit)) return;
    ctx.setDash(kGridDash, 2, 0);
    ctx.setLineWidth(0.5);
    if (d->isGrrParam)
        ctx.setStrokeColor(1, 0, 0, 0.5);
    else
        ctx.setStrokeColor(0, 0, 0, 0.2);
    // The limit in pixels: a grr_limit of 1, span 10 and size 200 give 20. The two lines run
    // parallel to the identity line at y = x ± 1.
    const double o = d->grr_limit / c.span * c.size;
    ZUTIL_DrawLine(&ctx, c.x0, c.y0 + o, c.x1 - o, c.y1);
    ZUTIL_DrawLine(&ctx, c.x0 + o, c.y0, c.x1, c.y1 - o);
    ctx.setDash(nullptr, 0, 0);
}

// Each golden sample of the tester against its golden partner: a square at the
// two means with spread bars both ways.
void graph_grr::drawSamples(Context& ctx, const Chart& c) {
    ctx.setLineWidth(0.5);
    ctx.setLineCap(pf::draw::LineCap::butt);
    // Squares have a side of one fiftieth of the plot; the bars reach k standard deviations each
    // way.
    const double s = c.size / 50;
    const double k = c.k;
    // Partners as the model found them: the first golden sample of the serial
    // number in any letter case.
    std::unordered_map<std::string, grr_sample*> partners;
    // emplace keeps the first sample of a serial, so later duplicates in the golden tester are
    // never partners.
    for (unsigned j = 0; j < c.G->sample_count(); ++j)
        partners.emplace(lowered(c.G->sampleAt(j)->serial_number()), c.G->sampleAt(j));
    unsigned n = 0;
    for (unsigned i = 0; i < c.T->sample_count(); ++i) {
        grr_sample* sample = c.T->sampleAt(i);
        // Non-golden samples and samples without a partner are skipped before n is counted, so
        // their colours go to the matched samples.
        if (!sample->isGoldenSample()) continue;
        const auto found = partners.find(lowered(sample->serial_number()));
        if (found == partners.end()) continue;
        grr_sample* partner = found->second;
        const float* rgb = kSampleColours[n % 25];
        ctx.setFillColor(rgb[0], rgb[1], rgb[2], 0.75);
        ctx.setStrokeColor(rgb[0], rgb[1], rgb[2], 0.75);
        const grr_data* sd_ = sample->dataAt(c.col);
        const grr_data* pd = partner->dataAt(c.col);
        // Without both averages nothing is drawn, yet n still advances, so the colours stay tied
        // to each matched sample.
        if (sd_ && pd && measured(pd->avg) && measured(sd_->avg)) {
            const double x = c.px(pd->avg), yy = c.py(sd_->avg);
            ctx.fillRect(x - s / 2, yy - s / 2, s, s);
            // A missing standard deviation gives a bar of zero length rather than leaving out the
            // square.
            const double dy = measured(sd_->std) ? k * sd_->std / c.span * c.size : 0;
            const double dx = measured(pd->std) ? k * pd->std / c.span * c.size : 0;
            ZUTIL_DrawLine(&ctx, x, yy + dy, x, yy - dy);
            ZUTIL_DrawLine(&ctx, x - s / 2, yy + dy, x + s / 2, yy + dy);
            ZUTIL_DrawLine(&ctx, x - s / 2, yy - dy, x + s / 2, yy - dy);
            ZUTIL_DrawLine(&ctx, x + dx, yy, x - dx, yy);
            ZUTIL_DrawLine(&ctx, x + dx, yy - s / 2, x + dx, yy + s / 2);
            ZUTIL_DrawLine(&ctx, x - dx, yy - s / 2, x - dx, yy + s / 2);
        }
        ++n;
    }
}

// The mouse's lines and the values under it, while it rests inside the plot.
void graph_grr::drawCrosshair(Context& ctx, const Chart& c) {
    // leaveEvent sets the mouse to −1, which lies left of x0, so the crosshair disappears.
    const bool mouseInPlot = mouseX >= c.x0 && mouseX <= c.x1 && mouseY >= c.y0 && mouseY <= c.y1;
    if (isDragAndDropEntered || isMouseDown || !mouseInPlot) return;
    ctx.setFont(pf::draw::kMonospaceFont, 10);
    ctx.setStrokeColor(0, 0, 0, 0.2);
    ctx.setLineWidth(1);
    ZUTIL_DrawLine(&ctx, c.x0 - 5, mouseY, c.x1, mouseY);
    ZUTIL_DrawLine(&ctx, mouseX, c.y1, mouseX, c.y0 - 10);
    const std::string f = text("%%.%df", c.dp + 1);
    // The inverse of px and py, printed with one more decimal than the tick labels.
    const std::string xv = text(f.c_str(), c.lo + (mouseX - c.x0) / c.size * c.span);
    const std::string yv = text(f.c_str(), c.lo + (mouseY - c.y0) / c.size * c.span);
    const double xw = ctx.textWidth(xv.c_str()) + 2, yw = ctx.textWidth(yv.c_str()) + 2;
    ctx.setFillColor(0, 0, 0, 0.4);
    ctx.fillRect(mouseX - xw / 2, c.y0 - 20 - 3, xw, 12);
    ctx.fillRect(c.x0 - 5 - yw + 1, mouseY - 5 - 3, yw, 11);
    ctx.setFillColor(1, 1, 1, 1);
    ZUTIL_DrawText(&ctx, xv.c_str(), 0, mouseX, c.y0 - 20);
    ZUTIL_DrawText(&ctx, yv.c_str(), 2, c.x0 - 5, mouseY - 5);
}

// The corner texts (criteria title and limit values) with their base lines, and
// the box they take recorded in the plot frame.
std::vector<std::pair<std::string, double>> graph_grr::placeCornerTexts(Context& ctx, const Chart& c) {
    const grr_data* d = c.d;
    const int dp = c.dp;
    ctx.setFont(pf::draw::kMonospaceFont, 10);
    std::vector<std::pair<std::string, double>> corner;
    // The texts stack upwards from a base line at 8: the title first, then the limit values 15
    // apart, from 23 when there is a title and from 8 when there is not.
    double cy = 8;
    if (!_model.title().empty()) {
        corner.emplace_back(_model.title(), cy);
        cy = 23;
    }
    if (_showLimitText) {
        const struct {
            const char* name;
            double value;
            int decimals;
        } lines[6] = {{"grr_limit", d->grr_limit, dp + 1}, {"grr_stdev", c.k, 1},
                      {"ers_low", d->ers_limit_lower, dp},  {"ers_hgh", d->ers_limit_upper, dp},
                      {"limit_low", d->limit_lower, dp},    {"limit_hgh", d->limit_upper, dp}};
        for (const auto& l : lines) {
            // For 4 decimals the format becomes "%s = %7.4f"; an absent value prints "NA" in the
            // same seven columns.
            corner.emplace_back(present(l.value) ? text(text("%s%%7.%df", "%s = ", l.decimals).c_str(), l.name, l.value)
                                                 : text(text("%s%%7s", "%s = ").c_str(), l.name, "NA"),
                                cy);
            cy += 15;
        }
    }
    double cornerWidth = 0;
    for (const auto& line : corner) cornerWidth = std::max(cornerWidth, ZUTIL_GetTextWidth(&ctx, line.first.c_str()));
    if (!corner.empty()) {
        // The box runs from the widest text's left edge to 8 short of the right, and from just
        // under the first base line to just over the last.
        _plot.corner[0] = c.W - 8 - cornerWidth;
        _plot.corner[1] = 8 - kTextDown;
        _plot.corner[2] = c.W - 8;
        _plot.corner[3] = corner.back().second + kTextUp;
    }
    return corner;
}

// The legend: centred on the plot, lifted above the corner texts where it would
// reach into them, and cut with a count of the rest where the view is too short.
void graph_grr::drawLegend(Context& ctx, const Chart& c, bool hasCorner) {
    // Entries are 12 apart. fits = floor(room/12) + 1: with H 600 and no corner in the way, room
    // is 592−13 = 579, which gives 49. With 60 golden samples, 48 labels are drawn and then "+12
    // more", which counts the last slot too.
    const unsigned g = c.goldenCount;
    if (g == 0) return;
    const grr_tester* T = c.T;
    double labelWidth = 0;
    for (unsigned i = 0; i < T->sample_count(); ++i) {
        const grr_sample* sample = T->sampleAt(i);
        if (sample->isGoldenSample())
            labelWidth = std::max(labelWidth, ZUTIL_GetTextWidth(&ctx, text("%s_%-2d", sample->serial_number(),
                                                                             int(sample->test_count())).c_str()));
    }
    const double legendLeft = c.x1 + 5, legendRight = c.x1 + 17 + labelWidth;
    // The legend moves up only when its columns overlap the corner box.
    const bool besideCorner = hasCorner && legendRight > _plot.corner[0] && legendLeft < _plot.corner[2];
    const double lowest = besideCorner ? _plot.corner[3] + kGap : kGap, highest = c.H - kGap;
    const double room = highest - lowest - kTextUp - kTextDown;
    const unsigned fits = room < 0 ? 0 : unsigned(room / 12) + 1;
    const unsigned shown = std::min(g, fits);
    const bool cut = shown < g;
    // The first entry is the highest one, placed so the whole column is centred on the plot, then
    // clamped so the lowest entry stays above lowest and the highest below highest.
    double ly = c.y0 + (c.size - g * 12.0) / 2 + g * 12.0;
    if (shown > 0) {
        ly = std::max(ly, lowest + kTextDown + (shown - 1) * 12.0);
        ly = std::min(ly, highest - kTextUp);
        _plot.legend[0] = legendLeft;
        _plot.legend[1] = ly - (shown - 1) * 12.0 - kTextDown;
        _plot.legend[2] = legendRight;
        _plot.legend[3] = ly + kTextUp;
        _plot.legendEntries = shown;
    }
    unsigned n = 0;
    for (unsigned i = 0; i < T->sample_count() && n < shown; ++i) {
        const grr_sample* sample = T->sampleAt(i);
        if (!sample->isGoldenSample()) continue;
        ctx.setFillColor(0, 0, 0, 0.75);
        if (cut && n + 1 == shown) {
            ZUTIL_DrawText(&ctx, text("+%u more", g - n).c_str(), 1, c.x1 + 17, ly);
            break;
        }
        const float* rgb = kSampleColours[n % 25];
        ctx.setFillColor(rgb[0], rgb[1], rgb[2], 0.75);
        ctx.fillRect(c.x1 + 5, ly, 7, 7);
        ctx.setFillColor(0, 0, 0, 0.75);
        ZUTIL_DrawText(&ctx, text("%s_%-2d", sample->serial_number(), int(sample->test_count())).c_str(), 1,
                       c.x1 + 17, ly);
        ly -= 12;
        ++n;
    }
}

void graph_grr::drawCornerTexts(Context& ctx, const Chart& c, const std::vector<std::pair<std::string, double>>& corner) {
    ctx.setFont(pf::draw::kMonospaceFont, 10);
    ctx.setFillColor(0, 0, 0, 1);
    for (const auto& line : corner) ZUTIL_DrawText(&ctx, line.first.c_str(), 2, c.W - 8, line.second);
}

// ---- summaries

void graph_grr::update_string() {
    // The sink is told only when refreshSummaries reports that the summaries changed.
    if (_model.refreshSummaries() && _evtSink) _evtSink->OnSelectionChanged();
}

// ---- gestures

void graph_grr::mouseMoveEvent(QMouseEvent* event) {
    // The y coordinate is turned over so mouse positions match the drawing's upward axis.
    const QPointF at = event->position();
    mouseX = at.x();
    mouseY = height() - at.y();
    isMouseIn = true;
    // A drag stores the point without redrawing.
    if (event->buttons() == Qt::NoButton) update();
    else isMouseDown = false;
}

void graph_grr::enterEvent(QEnterEvent* event) {
    const QPointF at = event->position();
    mouseX = at.x();
    mouseY = height() - at.y();
    isMouseIn = true;
    update();
}

void graph_grr::leaveEvent(QEvent*) {
    // −1 lies outside any plot, so the next drawing shows no crosshair.
    mouseX = mouseY = -1;
    isMouseIn = false;
    update();
}

// A press hides the crosshair through isMouseDown until a left release.
void graph_grr::mousePressEvent(QMouseEvent* event) {
    const QPointF at = event->position();
    mouseDownX = at.x();
    mouseDownY = height() - at.y();
    isMouseDown = true;
    if (event->button() != Qt::RightButton) {
        update();
        return;
    }
    mouseX = mouseDownX;
    mouseY = mouseDownY;
    // The menu is built anew on each right click and the previous one is deleted.
    delete popupMenu;
    popupMenu = new QMenu(QStringLiteral("Contextual Menu"), this);
    QAction* copy = popupMenu->addAction(QStringLiteral("Copy Graph to ClipBoard"));
    // Choosing the entry sets the capture flag, and the next paint copies the graph.
    connect(copy, &QAction::triggered, this, [this] { copyToClipboard(this); });
    popupMenu->popup(event->globalPosition().toPoint());
    event->accept();
    update();
}

void graph_grr::mouseReleaseEvent(QMouseEvent* event) {
    // Only a left release ends the press a right click began.
    if (event->button() == Qt::LeftButton) isMouseDown = false;
    const QPointF at = event->position();
    mouseX = at.x();
    mouseY = height() - at.y();
    update();
}

// Empty bodies leave these events accepted, so here they do nothing and are not passed on to the
// parent widget.
void graph_grr::keyPressEvent(QKeyEvent*) {}
void graph_grr::wheelEvent(QWheelEvent*) {}

void graph_grr::dragEnterEvent(QDragEnterEvent* event) {
    // Only a link drop that carries at least one local file is accepted and highlighted.
    if (offersFiles(event->mimeData()) && (event->possibleActions() & Qt::LinkAction)) {
        isDragAndDropEntered = true;
        event->setDropAction(Qt::LinkAction);
        event->accept();
        update();
    } else {
        event->ignore();
    }
}

void graph_grr::dragMoveEvent(QDragMoveEvent* event) {
    const QPointF at = event->position();
    // The position is rounded and redrawn only when it moves, so small jitters cause no repaint.
    const double x = std::round(at.x()), y = std::round(height() - at.y());
    if (x != mouseX || y != mouseY) {
        mouseX = x;
        mouseY = y;
        update();
    }
    event->accept();
}

void graph_grr::dragLeaveEvent(QDragLeaveEvent*) {
    isDragAndDropEntered = false;
    mouseX = mouseY = -1;
    update();
}

void graph_grr::dropEvent(QDropEvent* event) {
    // The highlight is cleared first, so both a refused and an accepted drop redraw without it.
    isDragAndDropEntered = false;
    if (!(event->possibleActions() & Qt::LinkAction) || !offersFiles(event->mimeData())) {
        event->ignore();
        update();
        return;
    }
    const std::vector<std::string> paths = morvell::page::localFiles(event->mimeData());
    event->setDropAction(Qt::LinkAction);
    event->accept();
    // A drop always counts as fresh; only timer reloads pass false.
    loadFiles(paths, true);
}
