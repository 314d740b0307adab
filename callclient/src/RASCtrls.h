// Registration codecs: the registration request and its answers, the
// unregistration request and its answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/PackageCtrls.h"

namespace morvandel {

enum RasCode : uint8_t { kRRQ = 1, kRCF = 2, kRRJ = 3, kURQ = 4, kUCF = 5, kURJ = 6 };

// The sender's millisecond tick count, as packets carry it.
uint32_t TickCount();

class TRASCtrl : public jx::TPackageCtrl {
public:
    using jx::TPackageCtrl::TPackageCtrl;
    int32_t EndpointId() const { return endpointId_; }
    void SetEndpointId(int32_t v) { endpointId_ = v; }
    int32_t ServiceNumber() const { return serviceNumber_; }
    void SetServiceNumber(int32_t v) { serviceNumber_ = v; }
    int BuildAck(uint8_t) override { return 0; }
    int BuildNak(uint8_t) override { return 0; }

protected:
    int32_t endpointId_ = 0;
    int32_t serviceNumber_ = 0;
};

class TRRQCtrl : public TRASCtrl {
public:
    using TRASCtrl::TRASCtrl;
    static constexpr size_t kMaxAliasUnits = 126;

    int BuildRequest(uint8_t identifier) override;
    // RCF / RRJ. 0, a parser result, or 7.
    int Decode(const uint8_t* packet, size_t size) override;
    std::string ClassName() const override { return "TRRQCtrl"; }

    const std::u16string& Alias() const { return alias_; }
    void SetAlias(std::u16string a) { alias_ = std::move(a); }
    int32_t AccountValue() const { return accountValue_; }
    void SetLineCount(uint8_t n) { lineCount_ = n; }
    // The list that each attribute 49 of an answer adds a line to.
    void SetBindList(std::vector<std::string>* list) { bindList_ = list; }
    bool HasAlias() const { return hasAlias_; }

protected:
    void ResetDecoded() override;

private:
    std::u16string alias_;
    bool hasAlias_ = false;  // the last answer carried attribute 5
    int32_t accountValue_ = 0;
    uint8_t lineCount_ = 1;
    uint8_t attr4_ = 3;
    uint16_t attr8_ = 0;
    std::vector<std::string>* bindList_ = nullptr;
};

class TURQCtrl : public TRASCtrl {
public:
    using TRASCtrl::TRASCtrl;
    int BuildRequest(uint8_t identifier) override;
    // UCF / URJ.
    int Decode(const uint8_t* packet, size_t size) override;
    std::string ClassName() const override { return "TURQCtrl"; }
    int32_t LogoutReason() const { return logoutReason_; }

protected:
    void ResetDecoded() override;

private:
    int32_t logoutReason_ = 0;
};

}  // namespace morvandel
