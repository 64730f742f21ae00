// The uniformity item (UNIF, "unif"): camera images of the part, either four
// images for the transmittance-ratio map or one flat field for the uniformity figures.
#include "CVLRA_cg_uniformity.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CVLRA_cg_testSession.h"
#include "CVLRA_error.h"
#include "nk_error.h"
#include "nk_file.h"
#include "nk_image.h"
#include "nk_utils.h"
#include "nk_velora.h"

namespace {

// Bytes before the pixel data when the order byte is non-zero: width, height, order, size, two
// exposures and three floats, read at offsets 0 to 21 by nkVlra_checkUnifRequest.
constexpr size_t kHead4 = 25;  // four-image head
// Bytes before the pixel data when the order byte is 0: width, height, order, size and three
// offsets. The pixels start right after them, at offset 21.
constexpr size_t kHead1 = 21;  // single-image head

// Little-endian reads, with the first byte as the low one: the bytes 0x80 0x02 give 640. Callers
// check the length before any read.
u16 rdU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 rdU32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
// The four bytes are copied rather than the pointer cast, so an unaligned position in the payload
// is read without a misaligned access. The float keeps the host's byte order.
float rdF32(const u8* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

// Every file of the unit lies in the run folder and starts with the serial number: run "r", sn
// "S1" and suffix "_img.bmp" give "r/S1_img.bmp".
std::string fileName(const std::string& run, const std::string& sn, const char* suffix) {
    return run + "/" + sn + suffix;
}

}  // namespace

// Parses and checks the request head without touching the pixels. out is written only when every
// check passes, and may be null for a check alone. With four images (order non-zero), the packet
// must be exactly size plus 25 bytes, and size must hold four w x h images: 640 x 480 needs at
// least 1228800. With one image, the packet needs at least 21 plus w x h bytes, and more is
// accepted. A width under 4 or a zero height fails in both branches.
u16 nkVlra_checkUnifRequest(const u8* payload, u64 length, t_nkVlraUnifRequest* out) {
    t_nkVlraUnifRequest r;
    // Five bytes are the least that holds width, height and the order byte, which picks the
    // layout.
    if (!payload || length < 5) return kNKErr_invalidDataSize;
    r.w = rdU16(payload);
    r.h = rdU16(payload + 2);
    r.order = payload[4];
    if (r.order != 0) {
        if (length < kHead4) return kNKErr_invalidDataSize;
        r.size = rdU32(payload + 5);
        r.exp1 = rdU16(payload + 9);
        r.exp2 = rdU16(payload + 11);
        r.centroidWl = rdF32(payload + 13);
        r.pixelDensity = rdF32(payload + 17);
        r.beamSizeUm = rdF32(payload + 21);
        if (r.w < 4 || r.h < 1) return kNKErr_imageProc_failed;
        if (length != u64(r.size) + kHead4) return kNKErr_invalidDataSize;
        if (u64(r.size) < 4ull * r.w * r.h) return kNKErr_invalidDataSize;
    } else {
        if (length < kHead1) return kNKErr_invalidDataSize;
        r.size = rdU32(payload + 5);
        r.xOffset = rdF32(payload + 9);
        r.yOffset = rdF32(payload + 13);
        r.aOffset = rdF32(payload + 17);
        if (r.w < 4 || r.h < 1) return kNKErr_objectCreationFailed;
        // The flat field's size field is read, but only width and height bound the length here.
        if (length < kHead1 + u64(r.w) * r.h) return kNKErr_invalidDataSize;
    }
    if (out) *out = r;
    return kNKErr_OK;
}

CVLRA_cg_uniformity::CVLRA_cg_uniformity() { NK_CLASS_NAME(); }

CVLRA_cg_uniformity::~CVLRA_cg_uniformity() = default;

u16 CVLRA_cg_uniformity::setLogManager(CNK_logManager* lm) { return CVLRA_cg_testItem::setLogManager(lm); }

// Adds one double symbol per name in kNKVlra_unifNames, in that order, with NaN for both limits.
// singleImage records and checks the same names.
void CVLRA_cg_uniformity::registerDataSymbol() {
    if (!_testData) return;
    const double none = std::nan("");
    for (const char* n : kNKVlra_unifNames) _testData->addDataSymbol(_name, n, "double", none, none, "", false);
}

// Handles one UNIF packet: status set to TESTING, transport checked, images evaluated, verdict
// recorded, then the reply. evaluate is given PLEN less one byte as the payload length. After a
// transport error evaluate is skipped and result stays 0, so the verdict rests on ntcpErr alone.
void CVLRA_cg_uniformity::handle_ntcp_packet(const tNTCP_header* header, const u8* payload) {
    NK_VALID_OR_RETURN_VOID();
    setStatus(kNkTestStat_TESTING);
    if (_logManager)
        _logManager->printString(kVL1,
                                 "*** Handle UNIF *** --------------------------------------------------------\n");
    const auto start = std::chrono::steady_clock::now();
    const u16 ntcpErr = transportError(header, payload);
    const u16 result = ntcpErr == 0 ? evaluate(payload, u64(header->PLEN) - 1) : 0;
    finishUnif(result, ntcpErr, start);
    replyUnif(header, result, ntcpErr);
}

// A packet without payload is a transport error: the link is closed.
u16 CVLRA_cg_uniformity::transportError(const tNTCP_header* header, const u8* payload) {
    // A missing header or payload, or a zero PLEN, gives the transport code 10. finishUnif counts
    // it as a failure and replyUnif sends it back.
    if (header && payload && header->PLEN != 0) return 0;
    if (_logManager) _logManager->printString(kVL1, "[Err] ntcp_err=%d\n", 10);
    return 10;
}

// The verdict into the unit's record and the logs, and the item's status. A
// transport error is a failure too, never a PASS.
void CVLRA_cg_uniformity::finishUnif(u16 result, u16 ntcpErr, std::chrono::steady_clock::time_point start) {
    const bool passed = result == 0 && ntcpErr == 0;
    // recordError is called even when result is 0.
    if (_testData) _testData->recordError(result, nkError_getErrorString(result));
    // Time is counted from the start taken in handle_ntcp_packet, before the transport check.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CVLRA_cg_testSession* s = _testSession;
    if (s && s->_appLogManager)
        s->_appLogManager->printString(kVL1, "[T%d] *** Uniformity Test %s  [in %.3f sec] ***\n",
                                       int(s->_testerCellId), passed ? "PASSED" : "FAILED", secs);
    if (_logManager)
        _logManager->printString(kVL1, "*** Uniformity Test %s  [in %.3f sec] ***\n", passed ? "PASSED" : "FAILED",
                                 secs);
    setStatus(passed ? kNkTestStat_PASS : kNkTestStat_FAIL);
}

// Without a transport error, the reply is the verdict alone. Otherwise an offline run sends
// nothing. Online, the refusal is logged and sent with no body, and when the code closes the link
// the session is closed 10 ms after the response.
void CVLRA_cg_uniformity::replyUnif(const tNTCP_header* header, u16 result, u16 ntcpErr) {
    if (!header) return;
    if (ntcpErr == 0) {
        replyVerdict(header, result);
        return;
    }
    CVLRA_cg_testSession* s = _testSession;
    if (!s || s->_isOfflineRun.load()) return;
    s->logRefusal(header->CTRL, ntcpErr);
    s->SendResponse(header, ntcpErr, nullptr, 0, kVL2);
    if (nkVlra_closesLink(ntcpErr)) {
        usleep(10000);
        s->Close();
    }
}

u16 CVLRA_cg_uniformity::evaluate(const u8* payload, u64 length) {
    CNK_logManager* lm = _logManager;
    CVLRA_cg_testSession* s = _testSession;
    if (!s) return kNKErr_invalidCondition;
    // The head is logged before it is checked. Each read is guarded by the length, so a short
    // payload is never read past its end.
    if (length >= 4 && lm) lm->printString(kVL1, "** Recevie Image %d x %d\n", rdU16(payload), rdU16(payload + 2));
    if (length >= 5 && lm) lm->printString(kVL1, "* Order %d\n", payload[4]);

    // Checked before anything is written, so a bad request leaves the unit's
    // earlier files as they were.
    t_nkVlraUnifRequest req;
    const u16 check = nkVlra_checkUnifRequest(payload, length, &req);
    NK_CHECK_OR_RETURN(check == 0, check, "request head, sizes and exposures");

    const std::string run = s->_logPath;
    const std::string sn = _serialNumber;
    const std::string binPath = fileName(run, sn, "_unif.bin");
    // The raw packet is saved before the branch, and its code travels on as saveCode. A failed
    // save therefore fails the verdict without stopping the image work.
    u16 saveCode = nkUtil_saveBitStream(lm, binPath.c_str(), payload, int(length), kVL2);

    // The item's own copy: the width cut and the exposure rounding leave the packet as received.
    std::vector<u8> buf(payload, payload + length);
    // Both branches read pixels from buf at their head size, and may crop them in place.
    return req.order != 0 ? fourImages(req, buf, saveCode) : singleImage(req, buf, saveCode);
}

// Four images: dark and reference at the first exposure, dark and aperture at the
// second; their ratio is the unit's transmittance map, left in the session.
u16 CVLRA_cg_uniformity::fourImages(const t_nkVlraUnifRequest& req, std::vector<u8>& buf, u16 saveCode) {
    CNK_logManager* lm = _logManager;
    CVLRA_cg_testSession* s = _testSession;
    // Only a packet that was saved is zipped. A failed zip becomes saveCode, and the raw file then
    // stays.
    if (saveCode == 0) saveCode = archiveUnifPacket();
    if (lm) {
        lm->printString(kVL1, "* Background Image exposure time %d\n", req.exp1);
        lm->printString(kVL1, "* Aperature Image exposure time %d\n", req.exp2);
        lm->printString(kVL1, "* centroid_wl %f, pixel_density %f, beam_size_um %f\n", double(req.centroidWl),
                        double(req.pixelDensity), double(req.beamSizeUm));
    }

    // The four images lie back to back after the head, each w0 x h bytes, so image k starts at 25
    // + k x w0 x h.
    const u64 w0 = req.w, h = req.h, n0 = w0 * h;
    u8* img[4];
    for (int k = 0; k < 4; ++k) img[k] = buf.data() + kHead4 + k * n0;
    u64 w = w0;
    // A width that is not a multiple of 4 is cut down to one, so 642 becomes 640. Each image is
    // cropped in place and keeps its start, since the offsets use w0.
    if (w0 % 4 != 0) {
        w = w0 & ~u64(3);
        for (int k = 0; k < 4; ++k) nkImg_crop<unsigned char>(img[k], w0, h, 0, 0, w, h);
    }
    // Exposures are rounded down to a multiple of 35: 100 becomes 70 and 34 becomes 0. These
    // rounded values go into the info file and the map.
    const int exp1 = req.exp1 / 35 * 35;
    const int exp2 = req.exp2 / 35 * 35;

    // The session keeps the cut width and the request figures. Beam size and pixel density are
    // stored times 1000.
    s->_unif_img_w = u16(w);
    s->_unif_img_h = u16(h);
    s->_unif_beam_size = req.beamSizeUm * 1000.0f;
    s->_unif_pixel_density = req.pixelDensity * 1000.0f;
    s->_unif_centroid_wl = req.centroidWl;
    // The info file is written before any image. If it fails, no image is formed and the session's
    // map is left as it was.
    if (const u16 rc = writeUnifInfo(exp1, exp2, w, h)) return rc;

    CNK_velora_image images[4];
    // A write failure lands in saveCode and the map is still made. Only an image that cannot be
    // formed stops before the map.
    if (const u16 rc = saveFourImages(img, w, h, images, saveCode)) return rc;
    keepTransmittanceMap(images, exp1, exp2);
    // The map stays in the session even when saveCode reports a failed file.
    return saveCode;
}

// The raw packet zipped beside itself; only an archive that was made replaces it.
u16 CVLRA_cg_uniformity::archiveUnifPacket() {
    CNK_logManager* lm = _logManager;
    const std::string run = _testSession->_logPath;
    const std::string sn = _serialNumber;
    const std::string bin = fileName(run, sn, "_unif.bin");
    // -j keeps the folder path out of the archive, and -q silences zip's own output.
    const std::vector<std::string> argv = {"/usr/bin/zip", "-q", "-j", fileName(run, sn, "_unif.zip"), bin};
    if (lm) lm->printString(kVL1, "command=%s -q -j %s %s\n", argv[0].c_str(), argv[3].c_str(), bin.c_str());
    int status = -1;
    NK_CHECK_OR_RETURN_IN("fourImages", nkUtil_performProcessArgs(argv, &status) == 0,
        kNKErr_processCreationFailed, "zip started");
    // The zip must both start and exit with status 0 before the raw file is removed.
    NK_CHECK_OR_RETURN_IN("fourImages", WIFEXITED(status) && WEXITSTATUS(status) == 0,
        kNKErr_fileWriteFailed, "zip exit status 0");
    std::remove(bin.c_str());
    return 0;
}

// "<sn>_info.csv": the tester and the exposures the map was made with.
u16 CVLRA_cg_uniformity::writeUnifInfo(int exp1, int exp2, u64 w, u64 h) {
    CVLRA_cg_testSession* s = _testSession;
    const std::string& tn = s->_testerName;
    // The tester name splits at its first underscore: "A_B_C" gives tester "A" and bank "B_C".
    // With no underscore, both columns hold the whole name.
    const size_t us = tn.find('_');
    const std::string testerId = us == std::string::npos ? tn : tn.substr(0, us);
    const std::string bankId = us == std::string::npos ? tn : tn.substr(us + 1);
    std::string csv = "TesterID,BankID,EXP1,EXP2,CentroidWL,PxlDensity,BeamSize,ImgW,ImgH\n";
    // The first snprintf only measures the row. The string gets room for the terminator, is
    // filled, then trimmed to the measured length.
    const int len = std::snprintf(nullptr, 0, "%s,%s,%d,%d,%f,%f,%f,%d,%d", testerId.c_str(), bankId.c_str(), exp1,
                                  exp2, double(s->_unif_centroid_wl), double(s->_unif_pixel_density),
                                  double(s->_unif_beam_size), int(w), int(h));
    std::string row(size_t(len) + 1, '\0');
    std::snprintf(row.data(), row.size(), "%s,%s,%d,%d,%f,%f,%f,%d,%d", testerId.c_str(), bankId.c_str(), exp1, exp2,
                  double(s->_unif_centroid_wl), double(s->_unif_pixel_density), double(s->_unif_beam_size), int(w),
                  int(h));
    row.resize(size_t(len));
    csv += row;
    // The file holds the header and one row, replacing any earlier file.
    NK_CHECK_OR_RETURN_IN("fourImages",
        (nkFile_writeReplacing(fileName(s->_logPath, _serialNumber, "_info.csv"), {{csv.data(), csv.size()}}) == 0),
        kNKErr_fileWriteFailed, "fp!=NULL");
    return 0;
}

// The four images flipped upright and saved; a file that cannot be written is
// kept in saveCode, an image that cannot be formed is returned.
u16 CVLRA_cg_uniformity::saveFourImages(u8* const img[4], u64 w, u64 h, CNK_velora_image images[4], u16& saveCode) {
    CNK_logManager* lm = _logManager;
    const std::string run = _testSession->_logPath;
    const std::string sn = _serialNumber;
    static const char* const kValid[4] = {"image_dark_exp1.isValid()", "image_ref_exp1.isValid()",
                                           "image_dark_exp2.isValid()", "image_ape_exp2.isValid()"};
    static const char* const kFiles[4] = {"_img_dark_exp1.bmp", "_img_ref_exp1.bmp", "_img_dark_exp2.bmp",
                                          "_img_ape_exp2.bmp"};
    for (int k = 0; k < 4; ++k) {
        // Each image is built over its slice of buf at the cut width. One that is not valid stops
        // with kNKErr_imageProc_failed.
        images[k] = CNK_velora_image(img[k], w, h);
        NK_CHECK_OR_RETURN_IN("fourImages", images[k].isValid(), kNKErr_imageProc_failed, kValid[k]);
        // The flip is done in the image's own data, so every later save and the map see the
        // flipped rows.
        nkImg_flip_vertical<unsigned char>(images[k].d.data(), w, h);
        // In development mode each image is saved at once, and the first failed save sets saveCode
        // if nothing else has.
        if (_testSession->_isDevelopmentMode && images[k].save(fileName(run, sn, kFiles[k])) != 0)
            saveCode = saveCode != 0 ? saveCode : u16(kNKErr_fileWriteFailed);
    }
    // At most ten pixels of the reference and aperture images are logged, fewer for a tiny image.
    const int shown = int(std::min<u64>(10, w * h));
    if (lm) {
        lm->print_1d(kVL1, images[1].d.data(), shown, false, "%u ");
        lm->print_1d(kVL1, images[3].d.data(), shown, false, "%u ");
        lm->printString(kVL1, "* Find Aperature and Crop Images\n");
    }
    NK_CHECK_OR_RETURN_IN("fourImages", images[3].isValid(), kNKErr_imageProc_failed, "ape_exp2.isValid()");
    // In every mode, the aperture image is saved as the cut file and the other three under their
    // own names. writeCode keeps the first failure.
    u16 writeCode = images[3].save(fileName(run, sn, "_img_ape_exp2_cut.bmp"));
    for (int k = 0; k < 3; ++k) {
        const u16 c = images[k].save(fileName(run, sn, kFiles[k]));
        if (writeCode == 0) writeCode = c;
    }
    if (writeCode != 0) {
        NK_REPORT_IN("fourImages", kNKErr_fileWriteFailed, "images saved");
        if (saveCode == 0) saveCode = kNKErr_fileWriteFailed;
    }
    // Returns 0 once the images are formed; file failures leave through saveCode.
    return 0;
}

// Aperture over reference, each less its dark image, scaled by the exposures, in percent.
void CVLRA_cg_uniformity::keepTransmittanceMap(const CNK_velora_image images[4], int exp1, int exp2) {
    CVLRA_cg_testSession* s = _testSession;
    // The pixel count comes from the aperture image, since all four share the cut size.
    const u64 n = images[3].w * images[3].h;
    s->_unif_t_map.clear();
    s->_unif_t_map.reserve(n);
    // A second exposure that rounds to 0 has no ratio: its map is 0, never infinite.
    const double expRatio = exp2 != 0 ? double(exp1) / double(exp2) : 0.0;
    const u8* dark1 = images[0].d.data();
    const u8* ref = images[1].d.data();
    const u8* dark2 = images[2].d.data();
    const u8* ap = images[3].d.data();
    // Take aperture 120 less dark 20, which is 100, and reference 70 less dark 20, which is 50.
    // Exposures 70 and 140 give 0.5, so the entry is 0.5 x 2 x 100 = 100. A pixel whose reference
    // equals its dark is 0, and negative differences give negative entries.
    for (u64 i = 0; i < n; ++i) {
        const int a = int(ap[i]) - int(dark2[i]);
        const int b = int(ref[i]) - int(dark1[i]);
        float r = 0.0f;
        if (b != 0) r = float(expRatio * double(float(a) / float(b)));
        s->_unif_t_map.push_back(r * 100.0f);
    }
}

u16 CVLRA_cg_uniformity::singleImage(const t_nkVlraUnifRequest& req, std::vector<u8>& buf, u16 saveCode) {
    CNK_logManager* lm = _logManager;
    CVLRA_cg_testSession* s = _testSession;
    const std::string run = s->_logPath;
    const std::string sn = _serialNumber;
    const bool dev = s->_isDevelopmentMode;
    if (lm) {
        lm->printString(kVL1, "* Size %d\n", int(req.size));
        lm->printString(kVL1, "* X offset %f\n", double(req.xOffset));
        lm->printString(kVL1, "* Y offset %f\n", double(req.yOffset));
        lm->printString(kVL1, "* A offset %f\n", double(req.aOffset));
    }
    const u64 w0 = req.w, h = req.h;
    // The single image follows the 21-byte head, and the width cut works as in fourImages.
    u8* pix = buf.data() + kHead1;
    u64 w = w0;
    if (w0 % 4 != 0) {
        w = w0 & ~u64(3);
        nkImg_crop<unsigned char>(pix, w0, h, 0, 0, w, h);
    }
    // Any failed save becomes kNKErr_fileWriteFailed, but only when saveCode is still 0, so an
    // earlier code such as the raw packet's is kept.
    auto keep = [&](u16 c) {
        if (c != 0 && saveCode == 0) saveCode = kNKErr_fileWriteFailed;
    };
    CNK_velora_image image(pix, w, h);
    NK_CHECK_OR_RETURN(image.isValid(), kNKErr_objectCreationFailed, "image.isValid()");
    if (dev) {
        keep(image.save(fileName(run, sn, "_img.bmp")));
        keep(image.save(fileName(run, sn, "_1_image.bmp")));
    }
    // image is flipped once. flat, a copy of it, is flipped again, so flat holds the rows in their
    // received order.
    nkImg_flip_vertical<unsigned char>(image.d.data(), w, h);
    CNK_velora_image flat = image;
    NK_CHECK_OR_RETURN(flat.isValid(), kNKErr_invalidDataSize, "image_flat.isValid()");
    nkImg_flip_vertical<unsigned char>(flat.d.data(), w, h);
    if (dev) keep(flat.save(fileName(run, sn, "_3_image_flat_flip_vert.bmp")));

    const float aspect = flat.aspect_ratio();
    // An aspect ratio over 2 counts as wide: scaled to 800 x 100 with clear_edge 50. Otherwise it
    // is scaled to 176 x 176 with clear_edge 88.
    const bool wide = aspect > 2.0f;
    CNK_velora_image scaled = wide ? nkVlra_scale(flat, 800, 100, false) : nkVlra_scale(flat, 176, 176, false);
    // The scaled image is saved in every mode, not only in development.
    keep(scaled.save(fileName(run, sn, "_img_scale.bmp")));
    CNK_velora_image aperture = nkVlra_clear_edge(scaled, wide ? 50 : 88, false);
    NK_CHECK_OR_RETURN(aperture.isValid(), kNKErr_invalidDataSize, "image_aperture.isValid()");
    CNK_velora_image lowFreq = nkVlra_wnd_fltr_2d(aperture, 10, 0.5f, false);
    NK_CHECK_OR_RETURN(lowFreq.isValid(), kNKErr_invalidDataSize, "image_low_freq.isValid()");
    CNK_velora_image highFreq = nkVlra_high_freq(aperture, lowFreq, false);
    NK_CHECK_OR_RETURN(highFreq.isValid(), kNKErr_invalidDataSize, "image_hgh_freq.isValid()");
    // The figures come from the aperture image and its low and high frequency parts. They are
    // recorded by index against kNKVlra_unifNames.
    const t_nkVlraUnifData fig = nkVlra_get_unif_data(aperture, lowFreq, highFreq, false);
    if (_testData)
        for (size_t i = 0; i < fig.size(); ++i) _testData->recordData(_name, kNKVlra_unifNames[i], fig[i]);
    if (s->_appLogManager)
        s->_appLogManager->printString(kVL1, "[T%d] INT_AVG %5.3f X %5.3f, Y %5.3f, A %5.3f\n", int(s->_testerCellId),
                                       fig[0], double(req.xOffset), double(req.yOffset), double(req.aOffset));
    if (lm) lm->printString(kVL1, "** Check Spec ***\n");
    bool anyFailed = false;
    // Every name is checked, none skipped after a failure, so the log shows each out-of-spec
    // figure.
    if (_testData)
        for (const char* name : kNKVlra_unifNames)
            if (_testData->checkSpec(_name, name, "%5.3f") != 0) anyFailed = true;
    // A failed save outranks an out-of-spec figure: with both, the result is the save code.
    u16 result = 0;
    if (saveCode != 0)
        result = saveCode;
    else if (anyFailed)
        result = kNKErr_ink_unif_OOS;
    if (result != 0) NK_REPORT(result, "");
    return result;
}

NK_REGISTER_TEST_CLASS(CVLRA_cg_uniformity)
