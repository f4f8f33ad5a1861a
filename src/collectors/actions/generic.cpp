// Actions read for their counters alone: where each keeps its parameter
// struct, which opens with the action's index (tc_gen), and for mirred the
// device it redirects or mirrors packets to.

#include <linux/tc_act/tc_bpf.h>
#include <linux/tc_act/tc_connmark.h>
#include <linux/tc_act/tc_csum.h>
#include <linux/tc_act/tc_ct.h>
#include <linux/tc_act/tc_ctinfo.h>
#include <linux/tc_act/tc_gact.h>
#include <linux/tc_act/tc_gate.h>
#include <linux/tc_act/tc_mirred.h>
#include <linux/tc_act/tc_mpls.h>
#include <linux/tc_act/tc_nat.h>
#include <linux/tc_act/tc_pedit.h>
#include <linux/tc_act/tc_sample.h>
#include <linux/tc_act/tc_skbedit.h>
#include <linux/tc_act/tc_skbmod.h>
#include <linux/tc_act/tc_tunnel_key.h>
#include <linux/tc_act/tc_vlan.h>

#include <cstddef>

#include "collectors/actions/list.hpp"

namespace shaperstat::collectors::actions {

const ActionKind kMirred{"mirred", TCA_MIRRED_PARMS, offsetof(tc_mirred, ifindex)};
const ActionKind kGact{"gact", TCA_GACT_PARMS};
const ActionKind kSkbedit{"skbedit", TCA_SKBEDIT_PARMS};
const ActionKind kVlan{"vlan", TCA_VLAN_PARMS};
const ActionKind kPedit{"pedit", TCA_PEDIT_PARMS};
const ActionKind kCsum{"csum", TCA_CSUM_PARMS};
const ActionKind kNat{"nat", TCA_NAT_PARMS};
const ActionKind kConnmark{"connmark", TCA_CONNMARK_PARMS};
const ActionKind kCtinfo{"ctinfo", TCA_CTINFO_ACT};
const ActionKind kCt{"ct", TCA_CT_PARMS};
const ActionKind kTunnelKey{"tunnel_key", TCA_TUNNEL_KEY_PARMS};
const ActionKind kSample{"sample", TCA_SAMPLE_PARMS};
const ActionKind kSkbmod{"skbmod", TCA_SKBMOD_PARMS};
const ActionKind kMpls{"mpls", TCA_MPLS_PARMS};
const ActionKind kBpfAction{"bpf", TCA_ACT_BPF_PARMS};
const ActionKind kGate{"gate", TCA_GATE_PARMS};

}  // namespace shaperstat::collectors::actions
