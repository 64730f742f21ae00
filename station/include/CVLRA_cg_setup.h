// The setup item (test name INIT): serves "tscr", the start of every unit.
#pragma once

#include "CVLRA_cg_testItem.h"

struct t_vlraTscrRequest;

class CVLRA_cg_setup : public CVLRA_cg_testItem {
public:
    CVLRA_cg_setup();
    ~CVLRA_cg_setup() override;
    u16 setLogManager(CNK_logManager* lm) override;
    void registerDataSymbol() override;
    void performTest(t_nkTestMode) override {}
    void abortTest() override {}
    void handle_ntcp_packet(const tNTCP_header* header, const u8* payload) override;

private:
    // The steps of a "tscr" request, in the order the handler runs them.
    void refuseTscr(const tNTCP_header* header, u16 code);
    u16 startSession(const t_vlraTscrRequest& req, u16 parsed);
    u16 makeUnitFolders(const t_vlraTscrRequest& req);
    u16 openUnit(const t_vlraTscrRequest& req, const u8* payload, size_t length);
    void recordTester(const t_vlraTscrRequest& req);
    u16 identifyUnit(const t_vlraTscrRequest& req);
};

CNK_testItem* CVLRA_cg_setup_create();

// HOST_VERSION of a version text d.dd.dd (1.23.45 gives 1.2345); false for any other form.
bool nkVlra_hostVersionNumber(const std::string& version, double* number);
// The 32-byte reply field: the text cut to 31 characters and a NUL, "UNDEFINED" when empty.
void nkVlra_versionReply(const std::string& version, u8 (&field)[32]);

// Temporaries that a killed station left in the day's cell folders under the log
// root ("CGCal_<date>_<cell>" and "VDXData_<date>_<cell>" with everything below,
// `date` as yyyyMMdd) and in the log root itself; those of running processes and
// every finished file stay. Returns how many were removed.
size_t nkVlra_removeStaleTemps(const std::string& logRoot, const std::string& date);
