// The help as data: which keys each section letter prints, in which order, and the markup
// arguments that each formatted help text takes. The help printer reads these tables, and so
// does the catalogue build, which refuses a help text whose conversions differ from its list.
#pragma once

#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace krv::help {

// One argument of a formatted help text.
enum class Mark : unsigned char {
    // Anchor, Details, OptionLink and ProgramLink items name an option. The other kinds leave it
    // null, so code that reads an item must look at its kind before it uses the option.
    Anchor,       // the place an option is documented
    ListStart,
    ListEnd,
    IndentStart,
    IndentEnd,
    Details,      // "(see details)", linked to an option
    OptionLink,   // the option's name, linked to it
    // With a label, the label takes the place of the option's name in the shown text, while the
    // option still decides where the link leads.
    ProgramLink,  // the program name and the option (or a label), linked to it
    ProgramName,
    Version,
};

// An aggregate of plain pointers, so that whole lists of items can be constexpr. The strings are
// not copied: each pointer must refer to text that outlives the table, as the literals used here
// do. Fields left out of an initialiser stay null.
struct MarkItem {
    Mark kind;
    // The option is also the key for topic_of, so it has to be spelled exactly as in kTopics,
    // leading dash included.
    const char* option = nullptr;
    // Set only through programLink, and null when the option's own name is to be shown.
    const char* label = nullptr;
};

// Marks where the option is documented. The same option needs a row in kTopics, otherwise topic_of
// gives 0 for it and a link to it finds no page.
constexpr MarkItem anchor(const char* option) { return {Mark::Anchor, option}; }
// Refers to an option whose anchor stands in another text, as the entries of kUsageAna do for the
// analysis methods.
constexpr MarkItem details(const char* option) { return {Mark::Details, option}; }
constexpr MarkItem link(const char* option) { return {Mark::OptionLink, option}; }
// programLink("-F0") leaves the label null, so the option's name is shown. programLink("-ho", "krv
// output") shows that label but still leads to the anchor of -ho.
constexpr MarkItem programLink(const char* option, const char* label = nullptr) {
    return {Mark::ProgramLink, option, label};
}
// These kinds carry no option, so one shared constant each is enough. Being constexpr, they can be
// placed straight into the constexpr lists below.
inline constexpr MarkItem kListStart{Mark::ListStart};
inline constexpr MarkItem kListEnd{Mark::ListEnd};
inline constexpr MarkItem kIndentStart{Mark::IndentStart};
inline constexpr MarkItem kIndentEnd{Mark::IndentEnd};
inline constexpr MarkItem kProgramName{Mark::ProgramName};
inline constexpr MarkItem kVersionText{Mark::Version};

// Ties a help key to its arguments. The span only views one of the static arrays below and takes
// its length from it, so adding an item to an array changes the number of "%s" conversions that
// the text must have.
struct FormattedKey {
    const char* key;
    std::span<const MarkItem> items;
};

// A key of a help section; raw keys are printed as they stand, never used as formats.
struct HelpKey {
    // The same key may stand in more than one section: "leccmd:usage-lpcorder" is in both
    // kEnvelopeOrder and kWindowsAndLogging.
    const char* key;
    // Keys with false have an entry in kFormattedKeys, even if its list is empty, and keys with
    // true have none. Changing this flag therefore means adding or removing that entry too.
    bool raw;
};

// A section: printed for each of its letters, and for 'a' when withAll is set.
struct HelpGroup {
    // A set of single letters, not a word: "fp" puts the section under 'f' and also under 'p'.
    const char* letters;
    // False keeps a section out of the full help when its keys already come up there through
    // another section, as with kEnvelopeOrder.
    bool withAll;
    std::span<const HelpKey> keys;
};

// The page of each documented option: the topic letter whose page holds its anchor.
struct Topic {
    // Unique within kTopics. topic_of stops at the first match, so a second row for the same
    // option would have no effect.
    const char* option;
    // One of the letters that page_of knows. For an option whose text is printed under several
    // letters, this picks the one page that links lead to.
    char letter;
};

// The head is a formatted text with an entry in kFormattedKeys, while the foot counts as raw in
// is_raw_help_key. Neither belongs to a help section.
inline constexpr const char* kHtmlHead = "leccmd:helphtml_head";
inline constexpr const char* kHtmlFoot = "leccmd:helphtml_food";
// Stands in no section, which is why is_raw_help_key has to name it directly.
inline constexpr const char* kUsageHelp = "leccmd:usagehelp";
// The page name for the whole help is kept apart because page_of has no case for 'a' and returns
// null for it.
inline constexpr const char* kAllPage = "krvhelpAll.html";

// ---- The markup of each formatted text, in the order of its "%s" conversions.

inline constexpr MarkItem kHelpintro[] = {kVersionText};
// Nineteen arguments: the list start, seventeen "see details" links and the list end. The links
// follow the order of the methods in the text, and each leads to an anchor in one of the lists
// that follow, so a new method needs an item here, a list with its anchor and a row in kTopics.
inline constexpr MarkItem kUsageAna[] = {
    kListStart,
    details("-Afft"),
    details("-Areasfft"),
    details("-Afreeze"),
    details("-Anewfreeze"),
    details("-Alpc"),
    details("-Alpc_inv"),
    details("-Aced"),
    details("-Aced_inv"),
    details("-Atenv"),
    details("-Atenv_inv"),
    details("-Af0"),
    details("-Af0p"),
    details("-Aformant_lpc"),
    details("-Aformant_ced"),
    details("-Aformant_tenv"),
    details("-Apic"),
    details("-Amask"),
    kListEnd,
};
// One text documents three options, so it has three conversions, one at each option's place.
// Swapping two items would still pass a check of the count but would put the anchors at the wrong
// options.
inline constexpr MarkItem kUsageA[] = {anchor("-A"), anchor("-A-"), anchor("-Araw")};
inline constexpr MarkItem kUsageAfft[] = {anchor("-Afft")};
inline constexpr MarkItem kUsageAreasfft[] = {anchor("-Areasfft")};
inline constexpr MarkItem kUsageAfreeze[] = {anchor("-Afreeze")};
inline constexpr MarkItem kUsageAnewfreeze[] = {anchor("-Anewfreeze")};
inline constexpr MarkItem kUsageAlpc[] = {anchor("-Alpc")};
inline constexpr MarkItem kUsageAlpcInv[] = {anchor("-Alpc_inv")};
inline constexpr MarkItem kUsageAced[] = {anchor("-Aced")};
inline constexpr MarkItem kUsageAcedInv[] = {anchor("-Aced_inv")};
// The anchor of -F0 is in kUsageproc and its topic is 'p', so this link leads from the analysis
// page to krvhelpProcessing.html.
inline constexpr MarkItem kUsageAtenv[] = {anchor("-Atenv"), programLink("-F0")};
inline constexpr MarkItem kUsageAtenvInv[] = {anchor("-Atenv_inv")};
inline constexpr MarkItem kUsageAf0[] = {anchor("-Af0")};
inline constexpr MarkItem kUsageAf0p[] = {anchor("-Af0p")};
inline constexpr MarkItem kUsageAformantLpc[] = {anchor("-Aformant_lpc")};
inline constexpr MarkItem kUsageAformantCed[] = {anchor("-Aformant_ced")};
inline constexpr MarkItem kUsageAformantTenv[] = {anchor("-Aformant_tenv")};
inline constexpr MarkItem kUsageApic[] = {anchor("-Apic")};
inline constexpr MarkItem kUsageAmask[] = {anchor("-Amask")};
// The first four items only link to options that have their anchors in other lists; the last six
// are anchors, because this text is itself the documentation of those options.
inline constexpr MarkItem kUsageproc[] = {
    link("-A"),
    link("-trans"),
    link("-F"),
    link("-G"),
    anchor("-numC"),
    anchor("-mt"),
    anchor("-nvec"),
    anchor("-xp_pipe"),
    anchor("-o"),
    anchor("-F0"),
};
inline constexpr MarkItem kUsageAvseg[] = {anchor("-avseg")};
inline constexpr MarkItem kUsageCrossPs[] = {anchor("-cross_ps"), anchor("-ps_fac")};
inline constexpr MarkItem kUsageCrossExp[] = {anchor("-cross_exp")};
// The anchor is an option, not the tail of the help key: the key ends in "envintro" but a link has
// to ask for -output_env. Several lists below differ from their keys in the same way.
inline constexpr MarkItem kUsageEnvintro[] = {anchor("-output_env")};
inline constexpr MarkItem kUsageEnvmo[] = {anchor("-envmo")};
inline constexpr MarkItem kUsageEnvf0sc[] = {anchor("-envf0sc")};
inline constexpr MarkItem kUsageEnvp[] = {anchor("-envp")};
inline constexpr MarkItem kUsageEnvpl[] = {anchor("-envpl")};
inline constexpr MarkItem kUsageEnvgl[] = {anchor("-envgl")};
inline constexpr MarkItem kUsageEnvglnew[] = {anchor("-envglnew")};
inline constexpr MarkItem kUsageEnvrd[] = {anchor("-envrd")};
inline constexpr MarkItem kUsageEnvrdPar[] = {anchor("-envrd_par")};
inline constexpr MarkItem kUsageEnvrdnew[] = {anchor("-envrdnew")};
inline constexpr MarkItem kUsageEnvglmrk[] = {anchor("-envglmrk")};
inline constexpr MarkItem kUsageEnvwarp[] = {anchor("-envwarp")};
inline constexpr MarkItem kUsageEnvscal[] = {anchor("-envscal")};
inline constexpr MarkItem kUsageEnvscalNo[] = {anchor("-envscal-no")};
inline constexpr MarkItem kUsageEnvtr[] = {anchor("-envtr")};
inline constexpr MarkItem kUsageEnvorder[] = {anchor("-envorder")};
inline constexpr MarkItem kUsageEnvf0max[] = {anchor("-envf0max")};
// This text is printed under 'e' and under 'p', so its anchor comes up in both sections. kTopics
// gives -lpcorder the letter 'e', which settles where links to it go.
inline constexpr MarkItem kUsageLpcorder[] = {anchor("-lpcorder")};
inline constexpr MarkItem kUsageF[] = {anchor("-F"), anchor("-FCombineMax"), anchor("-filterFreqLimFac")};
inline constexpr MarkItem kUsageFilepat[] = {anchor("-filepat")};
inline constexpr MarkItem kUsageOfilepat[] = {anchor("-ofilepat")};
// The general filter file text holds the anchors of three filter types that have no text of their
// own. The types with a separate text have their anchors in the lists that follow.
inline constexpr MarkItem kUsageFfile[] = {anchor("-Fcomgab"), anchor("-Fharmony"), anchor("-Far")};
inline constexpr MarkItem kUsageFfileBande[] = {anchor("-Fbande")};
inline constexpr MarkItem kUsageFfileBreakp[] = {anchor("-Fbreakpt")};
inline constexpr MarkItem kUsageFfileClip[] = {anchor("-Fclip")};
inline constexpr MarkItem kUsageFfileDenois[] = {anchor("-Fdenoise")};
inline constexpr MarkItem kUsageFfileEnvscal[] = {anchor("-Fenvscal")};
// The key speaks of "formant" while the option is -Ffof. Links must use the option's spelling,
// since topic_of compares whole strings.
inline constexpr MarkItem kUsageFfileFormant[] = {anchor("-Ffof")};
inline constexpr MarkItem kUsageFfileFshift[] = {anchor("-Ffshift")};
inline constexpr MarkItem kUsageFfileVconv[] = {anchor("-Fvconv")};
inline constexpr MarkItem kUsageFfileGabarit[] = {anchor("-Fgabarit")};
inline constexpr MarkItem kUsageFfileSurface[] = {anchor("-Fsurface")};
inline constexpr MarkItem kUsageFfileSubtract[] = {anchor("-Fsub")};
// -avalpha has no help text of its own and is documented here, after -avbeta.
inline constexpr MarkItem kUsagefAvbeta[] = {anchor("-avbeta"), anchor("-avalpha")};
inline constexpr MarkItem kUsagefAvsfac[] = {anchor("-avsfac")};
inline constexpr MarkItem kUsagefAvgamma[] = {anchor("-avgamma")};
inline constexpr MarkItem kUsagefAvrelax[] = {anchor("-avrelax")};
inline constexpr MarkItem kUsagefAvdet[] = {anchor("-avdet")};
inline constexpr MarkItem kUsageG[] = {anchor("-G")};
// The second text of the gain section documents -X. There is no option named -G2 in kTopics.
inline constexpr MarkItem kUsageG2[] = {anchor("-X")};
// Differs from kUsageG only in case, and so do the keys and the options. The look-ups use strcmp,
// which is case-sensitive, and keep the two apart.
inline constexpr MarkItem kUsageg[] = {anchor("-g")};
inline constexpr MarkItem kUsageI[] = {anchor("-I"), anchor("-Inum"), anchor("-parover"), anchor("-sync_pc")};
inline constexpr MarkItem kUsageIcps[] = {anchor("-icps")};
inline constexpr MarkItem kUsageInfo[] = {anchor("-info")};
// The link stands between the two anchors because the text mentions it there. It shows "krv
// output" and leads to -ho, which is on the output page.
inline constexpr MarkItem kUsageIsdata[] = {anchor("-isdata"), programLink("-ho", "krv output"), anchor("-memana")};
inline constexpr MarkItem kUsageJ[] = {anchor("-J")};
inline constexpr MarkItem kUsageM[] = {anchor("-M")};
inline constexpr MarkItem kUsageMeta[] = {anchor("-meta")};
inline constexpr MarkItem kUsageMixlist[] = {anchor("-mixlist")};
inline constexpr MarkItem kUsageN[] = {anchor("-N")};
inline constexpr MarkItem kUsageNp[] = {anchor("-Np")};
// "@PLAY@" is not a command-line switch but is anchored like one, so it has its own row under 'o'
// in kTopics.
inline constexpr MarkItem kUsageoutput[] = {
    anchor("-ho"),
    anchor("--data_frame"),
    anchor("-tirel"),
    anchor("@PLAY@"),
};
inline constexpr MarkItem kUsagebodyO[] = {anchor("-O")};
inline constexpr MarkItem kUsagebodyOdef[] = {anchor("-Odef")};
// Here too the anchor, -Oa, is not the ending of the key, "Odatatable".
inline constexpr MarkItem kUsagebodyOdatatable[] = {anchor("-Oa")};
inline constexpr MarkItem kUsageOversamp[] = {
    anchor("-oversamp"),
    anchor("-synsub"),
    anchor("-ramp"),
    anchor("-dup"),
};
inline constexpr MarkItem kUsageP[] = {anchor("-P")};
// Three options share this introduction to the section; the remaining -rnd options have their own
// texts, listed next.
inline constexpr MarkItem kUsageRnd[] = {anchor("-rnd"), anchor("-rnd_calcpoly"), anchor("-force_orig_phases")};
inline constexpr MarkItem kUsageRndStval[] = {anchor("-rnd_stval")};
inline constexpr MarkItem kUsageRndFf[] = {anchor("-rnd_ff"), anchor("-rnd_nfbp")};
inline constexpr MarkItem kUsageRndForce[] = {anchor("-rnd_force")};
inline constexpr MarkItem kUsageRndSin[] = {anchor("-rnd_sin")};
inline constexpr MarkItem kUsageRndVoi[] = {anchor("-rnd_voi")};
inline constexpr MarkItem kUsageRndVufke[] = {anchor("-rnd_vufke")};
inline constexpr MarkItem kUsageShape[] = {
    anchor("-shape"),
    anchor("-sh_ovmod"),
    anchor("-sh_intth"),
    anchor("-sh_ampsumth"),
    anchor("-sh_rand"),
};
inline constexpr MarkItem kUsageTransient[] = {anchor("-transient")};
// The longest list, with 27 anchors for a single text. An option inserted in the middle of the
// text must be inserted at the same place here, or every later anchor moves by one option. The
// last three lack the -td_ prefix but are documented in the same text, so they share the topic
// 't'.
inline constexpr MarkItem kUsageTd[] = {
    anchor("-td_G"),
    anchor("-td_conf"),
    anchor("-td_thresh"),
    anchor("-td_nument"),
    anchor("-td_band"),
    anchor("-td_harmbd"),
    anchor("-td_evstre"),
    anchor("-td_evexp"),
    anchor("-td_int"),
    anchor("-td_psa"),
    anchor("-td_act"),
    anchor("-td_his"),
    anchor("-td_hoff"),
    anchor("-td_durfac"),
    anchor("-td_minoff"),
    anchor("-td_maxkeep"),
    anchor("-td_ksc"),
    anchor("-td_declick"),
    anchor("-td_mina"),
    anchor("-td_ampfac"),
    anchor("-td_relax"),
    anchor("-td_forcerelax"),
    anchor("-td_nosync"),
    anchor("-td_beatpos"),
    anchor("-pd_minmax"),
    anchor("-tr_vure"),
    anchor("-trmdlp"),
};
// These six have the topic 'p', unlike the similarly named -transient, which belongs to 't'.
inline constexpr MarkItem kUsageTrans[] = {
    anchor("-trans"),
    anchor("-transnc"),
    anchor("-transke"),
    anchor("-transenv"),
    anchor("-transmo"),
    anchor("-syntr"),
};
inline constexpr MarkItem kUsageTrFilt[] = {anchor("-tr_filt")};
// "-vuf_intro" gives links a target for the introduction as a whole; -Vuf has its own anchor in
// the next list.
inline constexpr MarkItem kUsageVufintro[] = {anchor("-vuf_intro")};
inline constexpr MarkItem kUsageVuf[] = {anchor("-Vuf"), anchor("-keepUV"), anchor("-output_vuf")};
inline constexpr MarkItem kUsageVuErrlev[] = {anchor("-vu_errlev")};
inline constexpr MarkItem kUsageVuNument[] = {anchor("-vu_nument")};
inline constexpr MarkItem kUsageVuRth[] = {anchor("-vu_rth")};
inline constexpr MarkItem kUsageVuF0lim[] = {anchor("-vu_f0lim")};
inline constexpr MarkItem kUsageVuFr[] = {anchor("-vu_fr")};
inline constexpr MarkItem kUsageVuFac[] = {anchor("-vu_fac")};
inline constexpr MarkItem kUsageVuDem[] = {anchor("-vu_dem")};
inline constexpr MarkItem kUsageVuRemix[] = {anchor("-vu_remix")};
inline constexpr MarkItem kUsageVuPeakst[] = {anchor("-vu_peakst")};
inline constexpr MarkItem kUsageVuRes[] = {anchor("-vu_res")};
// Both the option and its companion -vu_repset are documented in one text, so the text takes two
// anchors.
inline constexpr MarkItem kUsageVuRep[] = {anchor("-vu_rep"), anchor("-vu_repset")};
inline constexpr MarkItem kUsageW[] = {anchor("-W")};
inline constexpr MarkItem kUsageWinn[] = {anchor("-winn")};
// The program name comes first and the version second, matching the order of conversions in the
// page head.
inline constexpr MarkItem kHelphtmlHead[] = {kProgramName, kVersionText};

// Found by a linear search over the key strings, where the first match wins, so a key should
// appear once. The entries with {} are needed although they hold nothing: "leccmd:usageinput" and
// "leccmd:usage-filterintro" are formatted texts without arguments, and without an entry
// is_formatted_help_key would deny that they are formatted.
inline constexpr FormattedKey kFormattedKeys[] = {
    {"leccmd:helpintro", kHelpintro},
    {"leccmd:usageAna", kUsageAna},
    {"leccmd:usage-A", kUsageA},
    {"leccmd:usage-Afft", kUsageAfft},
    {"leccmd:usage-Areasfft", kUsageAreasfft},
    {"leccmd:usage-Afreeze", kUsageAfreeze},
    {"leccmd:usage-Anewfreeze", kUsageAnewfreeze},
    {"leccmd:usage-Alpc", kUsageAlpc},
    {"leccmd:usage-Alpc_inv", kUsageAlpcInv},
    {"leccmd:usage-Aced", kUsageAced},
    {"leccmd:usage-Aced_inv", kUsageAcedInv},
    {"leccmd:usage-Atenv", kUsageAtenv},
    {"leccmd:usage-Atenv_inv", kUsageAtenvInv},
    {"leccmd:usage-Af0", kUsageAf0},
    {"leccmd:usage-Af0p", kUsageAf0p},
    {"leccmd:usage-Aformant_lpc", kUsageAformantLpc},
    {"leccmd:usage-Aformant_ced", kUsageAformantCed},
    {"leccmd:usage-Aformant_tenv", kUsageAformantTenv},
    {"leccmd:usage-Apic", kUsageApic},
    {"leccmd:usage-Amask", kUsageAmask},
    {"leccmd:usageproc", kUsageproc},
    {"leccmd:usage-avseg", kUsageAvseg},
    {"leccmd:usageinput", {}},
    {"leccmd:usage-cross-ps", kUsageCrossPs},
    {"leccmd:usage-cross-exp", kUsageCrossExp},
    {"leccmd:usage-envintro", kUsageEnvintro},
    {"leccmd:usage-envmo", kUsageEnvmo},
    {"leccmd:usage-envf0sc", kUsageEnvf0sc},
    {"leccmd:usage-envp", kUsageEnvp},
    {"leccmd:usage-envpl", kUsageEnvpl},
    {"leccmd:usage-envgl", kUsageEnvgl},
    {"leccmd:usage-envglnew", kUsageEnvglnew},
    {"leccmd:usage-envrd", kUsageEnvrd},
    {"leccmd:usage-envrd_par", kUsageEnvrdPar},
    {"leccmd:usage-envrdnew", kUsageEnvrdnew},
    {"leccmd:usage-envglmrk", kUsageEnvglmrk},
    {"leccmd:usage-envwarp", kUsageEnvwarp},
    {"leccmd:usage-envscal", kUsageEnvscal},
    {"leccmd:usage-envscal-no", kUsageEnvscalNo},
    {"leccmd:usage-envtr", kUsageEnvtr},
    {"leccmd:usage-envorder", kUsageEnvorder},
    {"leccmd:usage-envf0max", kUsageEnvf0max},
    {"leccmd:usage-lpcorder", kUsageLpcorder},
    {"leccmd:usage-F", kUsageF},
    {"leccmd:usage-filepat", kUsageFilepat},
    {"leccmd:usage-ofilepat", kUsageOfilepat},
    {"leccmd:usage-filterintro", {}},
    {"leccmd:usage-ffile", kUsageFfile},
    {"leccmd:usage-ffile-bande", kUsageFfileBande},
    {"leccmd:usage-ffile-breakp", kUsageFfileBreakp},
    {"leccmd:usage-ffile-clip", kUsageFfileClip},
    {"leccmd:usage-ffile-denois", kUsageFfileDenois},
    {"leccmd:usage-ffile-envscal", kUsageFfileEnvscal},
    {"leccmd:usage-ffile-formant", kUsageFfileFormant},
    {"leccmd:usage-ffile-fshift", kUsageFfileFshift},
    {"leccmd:usage-ffile-vconv", kUsageFfileVconv},
    {"leccmd:usage-ffile-gabarit", kUsageFfileGabarit},
    {"leccmd:usage-ffile-surface", kUsageFfileSurface},
    {"leccmd:usage-ffile-subtract", kUsageFfileSubtract},
    {"leccmd:usage-f-avbeta", kUsagefAvbeta},
    {"leccmd:usage-f-avsfac", kUsagefAvsfac},
    {"leccmd:usage-f-avgamma", kUsagefAvgamma},
    {"leccmd:usage-f-avrelax", kUsagefAvrelax},
    {"leccmd:usage-f-avdet", kUsagefAvdet},
    {"leccmd:usage-G", kUsageG},
    {"leccmd:usage-G2", kUsageG2},
    {"leccmd:usage-g", kUsageg},
    {"leccmd:usage-I", kUsageI},
    {"leccmd:usage-icps", kUsageIcps},
    {"leccmd:usage-info", kUsageInfo},
    {"leccmd:usage-isdata", kUsageIsdata},
    {"leccmd:usage-J", kUsageJ},
    {"leccmd:usage-M", kUsageM},
    {"leccmd:usage-meta", kUsageMeta},
    {"leccmd:usage-mixlist", kUsageMixlist},
    {"leccmd:usage-N", kUsageN},
    {"leccmd:usage-Np", kUsageNp},
    {"leccmd:usageoutput", kUsageoutput},
    {"leccmd:usagebody-O", kUsagebodyO},
    {"leccmd:usagebody-Odef", kUsagebodyOdef},
    {"leccmd:usagebody-Odatatable", kUsagebodyOdatatable},
    {"leccmd:usage-oversamp", kUsageOversamp},
    {"leccmd:usage-P", kUsageP},
    {"leccmd:usage-rnd", kUsageRnd},
    {"leccmd:usage-rnd_stval", kUsageRndStval},
    {"leccmd:usage-rnd_ff", kUsageRndFf},
    {"leccmd:usage-rnd_force", kUsageRndForce},
    {"leccmd:usage-rnd_sin", kUsageRndSin},
    {"leccmd:usage-rnd_voi", kUsageRndVoi},
    {"leccmd:usage-rnd_vufke", kUsageRndVufke},
    {"leccmd:usage-shape", kUsageShape},
    {"leccmd:usage-transient", kUsageTransient},
    {"leccmd:usage-td", kUsageTd},
    {"leccmd:usage-trans", kUsageTrans},
    {"leccmd:usage-tr-filt", kUsageTrFilt},
    {"leccmd:usage-vufintro", kUsageVufintro},
    {"leccmd:usage-vuf", kUsageVuf},
    {"leccmd:usage_vu_errlev", kUsageVuErrlev},
    {"leccmd:usage_vu_nument", kUsageVuNument},
    {"leccmd:usage_vu_rth", kUsageVuRth},
    {"leccmd:usage_vu_f0lim", kUsageVuF0lim},
    {"leccmd:usage_vu_fr", kUsageVuFr},
    {"leccmd:usage_vu_fac", kUsageVuFac},
    {"leccmd:usage_vu_dem", kUsageVuDem},
    {"leccmd:usage_vu_remix", kUsageVuRemix},
    {"leccmd:usage_vu_peakst", kUsageVuPeakst},
    {"leccmd:usage_vu_res", kUsageVuRes},
    {"leccmd:usage_vu_rep", kUsageVuRep},
    {"leccmd:usage-W", kUsageW},
    {"leccmd:usage-winn", kUsageWinn},
    {"leccmd:helphtml_head", kHelphtmlHead},
};

// ---- The sections, in the order they are printed.

inline constexpr HelpKey kIntroduction[] = {{"leccmd:helpintro", false}};
// The summary comes first, since its links point to the texts that follow it in this same section.
inline constexpr HelpKey kAnalysisMethods[] = {
    {"leccmd:usageAna", false},
    {"leccmd:usage-A", false},
    {"leccmd:usage-Afft", false},
    {"leccmd:usage-Areasfft", false},
    {"leccmd:usage-Afreeze", false},
    {"leccmd:usage-Anewfreeze", false},
    {"leccmd:usage-Alpc", false},
    {"leccmd:usage-Alpc_inv", false},
    {"leccmd:usage-Aced", false},
    {"leccmd:usage-Aced_inv", false},
    {"leccmd:usage-Atenv", false},
    {"leccmd:usage-Atenv_inv", false},
    {"leccmd:usage-Af0", false},
    {"leccmd:usage-Af0p", false},
    {"leccmd:usage-Aformant_lpc", false},
    {"leccmd:usage-Aformant_ced", false},
    {"leccmd:usage-Aformant_tenv", false},
    {"leccmd:usage-Apic", false},
    {"leccmd:usage-Amask", false},
};
// Raw and formatted keys can be mixed in a section; the flag belongs to the key, not to the
// section.
inline constexpr HelpKey kProcessingFirst[] = {
    {"leccmd:usageproc", false},
    {"leccmd:usage-age", true},
    {"leccmd:usage-avseg", false},
};
// The input help is spread over several short sections instead of one, so that the full help can
// interleave its texts with the processing texts. Letter 'i' gathers them again.
inline constexpr HelpKey kInputFirst[] = {
    {"leccmd:usageinput", false},
    {"leccmd:usage-B", true},
    {"leccmd:usage-C", true},
};
// Printed between two input sections in the full help, but directly after kProcessingFirst under
// 'p'.
inline constexpr HelpKey kCrossAndDilation[] = {
    {"leccmd:usage-cross-ps", false},
    {"leccmd:usage-cross-exp", false},
    {"leccmd:usage-D", true},
};
inline constexpr HelpKey kEndTime[] = {{"leccmd:usage-E", true}};
// Each key here has its anchors under the topic 'e' in kTopics, so links to envelope options stay
// on the envelope page.
inline constexpr HelpKey kEnvelope[] = {
    {"leccmd:usage-envintro", false},
    {"leccmd:usage-envmo", false},
    {"leccmd:usage-envf0sc", false},
    {"leccmd:usage-envp", false},
    {"leccmd:usage-envpl", false},
    {"leccmd:usage-envgl", false},
    {"leccmd:usage-envglnew", false},
    {"leccmd:usage-envrd", false},
    {"leccmd:usage-envrd_par", false},
    {"leccmd:usage-envrdnew", false},
    {"leccmd:usage-envglmrk", false},
    {"leccmd:usage-envwarp", false},
    {"leccmd:usage-envscal", false},
    {"leccmd:usage-envscal-no", false},
    {"leccmd:usage-envtr", false},
    {"leccmd:usage-envorder", false},
    {"leccmd:usage-envf0max", false},
};
// Holds just the one text that the 'e' help shares with kWindowsAndLogging. It is a section of its
// own so that kHelpGroups can leave it out of the full help without dropping the rest of the
// envelope texts.
inline constexpr HelpKey kEnvelopeOrder[] = {{"leccmd:usage-lpcorder", false}};
// The -F option itself is processing help, topic 'p'; the filter types it can name are in
// kFilterFiles, topic 'f'.
inline constexpr HelpKey kFilterOption[] = {{"leccmd:usage-F", false}};
inline constexpr HelpKey kFilePatterns[] = {{"leccmd:usage-filepat", false}, {"leccmd:usage-ofilepat", false}};
// Kept apart from kFilterFiles because it is also printed under 'p', where the long list of filter
// files is not.
inline constexpr HelpKey kFilterIntroduction[] = {{"leccmd:usage-filterintro", false}};
// The general text comes before the single filter types, and the -av options close the section.
inline constexpr HelpKey kFilterFiles[] = {
    {"leccmd:usage-ffile", false},
    {"leccmd:usage-ffile-bande", false},
    {"leccmd:usage-ffile-breakp", false},
    {"leccmd:usage-ffile-clip", false},
    {"leccmd:usage-ffile-denois", false},
    {"leccmd:usage-ffile-envscal", false},
    {"leccmd:usage-ffile-formant", false},
    {"leccmd:usage-ffile-fshift", false},
    {"leccmd:usage-ffile-vconv", false},
    {"leccmd:usage-ffile-gabarit", false},
    {"leccmd:usage-ffile-surface", false},
    {"leccmd:usage-ffile-subtract", false},
    {"leccmd:usage-f-avbeta", false},
    {"leccmd:usage-f-avsfac", false},
    {"leccmd:usage-f-avgamma", false},
    {"leccmd:usage-f-avrelax", false},
    {"leccmd:usage-f-avdet", false},
};
// "leccmd:usage-G" and "leccmd:usage-g" are two different texts, not a repeated entry.
inline constexpr HelpKey kMixingAndAmplification[] = {
    {"leccmd:usage-female", true},
    {"leccmd:usage-G", false},
    {"leccmd:usage-G2", false},
    {"leccmd:usage-g", false},
    {"leccmd:usage-H", true},
};
inline constexpr HelpKey kStep[] = {{"leccmd:usage-I", false}};
inline constexpr HelpKey kChannels[] = {{"leccmd:usage-icps", false}, {"leccmd:usage-info", false}};
inline constexpr HelpKey kInPlaceAndData[] = {{"leccmd:usage-inplace", true}, {"leccmd:usage-isdata", false}};
// "leccmd:usage-lpcorder" reaches the full help through this section. If it were removed here,
// kEnvelopeOrder would have to be printed with 'a', or the text would be missing from the full
// help.
inline constexpr HelpKey kWindowsAndLogging[] = {
    {"leccmd:usage-J", false},
    {"leccmd:usage-lpcorder", false},
    {"leccmd:usage-logfile", true},
    {"leccmd:usage-M", false},
    {"leccmd:usage-male", true},
    {"leccmd:usage-meta", false},
};
inline constexpr HelpKey kMixingList[] = {{"leccmd:usage-mixlist", false}};
// Only -N and -Np have anchors; the three raw texts have no markup, so no link can lead to them.
inline constexpr HelpKey kFftSizeAndNormalisation[] = {
    {"leccmd:usage-N", false},
    {"leccmd:usage-Np", false},
    {"leccmd:usage-nn", true},
    {"leccmd:usage-norm", true},
    {"leccmd:usage-ns", true},
};
// The general output text opens the section, and the texts on -O come after the raw text on the
// output file.
inline constexpr HelpKey kOutput[] = {
    {"leccmd:usageoutput", false},
    {"leccmd:outputfile", true},
    {"leccmd:usagebody-O", false},
    {"leccmd:usagebody-Odef", false},
    {"leccmd:usagebody-Oformat", true},
    {"leccmd:usagebody-Odatatable", false},
};
inline constexpr HelpKey kOversamplingAndResynthesis[] = {
    {"leccmd:usage-oversamp", false},
    {"leccmd:usage-P", false},
    {"leccmd:usage-quiet", true},
    {"leccmd:usage-R", true},
    {"leccmd:usage-resS", true},
    {"leccmd:usage-resM", true},
};
// "leccmd:usage-rnd" comes first because it introduces the options that the later texts refine.
inline constexpr HelpKey kPhaseRandomisation[] = {
    {"leccmd:usage-rnd", false},
    {"leccmd:usage-rnd_stval", false},
    {"leccmd:usage-rnd_ff", false},
    {"leccmd:usage-rnd_force", false},
    {"leccmd:usage-rnd_sin", false},
    {"leccmd:usage-rnd_voi", false},
    {"leccmd:usage-rnd_vufke", false},
};
inline constexpr HelpKey kInputFile[] = {{"leccmd:usage-S", true}};
inline constexpr HelpKey kShapeInvariance[] = {{"leccmd:usage-shape", false}};
inline constexpr HelpKey kTimeOption[] = {{"leccmd:usage-t", true}};
inline constexpr HelpKey kTransients[] = {{"leccmd:usage-transient", false}, {"leccmd:usage-td", false}};
// The three raw texts at the end come here to keep the order of the full help; they are not about
// transposition alone.
inline constexpr HelpKey kTransposition[] = {
    {"leccmd:usage-trans", false},
    {"leccmd:usage-tr-filt", false},
    {"leccmd:usage-tlpc", true},
    {"leccmd:usage-U", true},
    {"leccmd:usage-v", true},
};
// The last keys use an underscore after "usage" where others have a hyphen. The spelling must
// match kFormattedKeys exactly, or markup_of finds no arguments.
inline constexpr HelpKey kVoicedUnvoiced[] = {
    {"leccmd:usage-vufintro", false},
    {"leccmd:usage-vuf", false},
    {"leccmd:usage_vu_errlev", false},
    {"leccmd:usage_vu_nument", false},
    {"leccmd:usage_vu_rth", false},
    {"leccmd:usage_vu_f0lim", false},
    {"leccmd:usage_vu_fr", false},
    {"leccmd:usage_vu_fac", false},
    {"leccmd:usage_vu_dem", false},
    {"leccmd:usage_vu_remix", false},
    {"leccmd:usage_vu_peakst", false},
    {"leccmd:usage_vu_res", false},
    {"leccmd:usage_vu_rep", false},
};
inline constexpr HelpKey kWindowOptions[] = {
    {"leccmd:usage-W", false},
    {"leccmd:usage-winn", false},
    {"leccmd:usage-Z", true},
};

// One pass in table order serves every letter. For 'i' it selects kInputFirst, kEndTime,
// kFilePatterns, kStep, kInPlaceAndData, kMixingList and kInputFile; for 'f' only
// kFilterIntroduction and kFilterFiles. 'a' appears in no letters string and selects by withAll,
// which leaves out kEnvelopeOrder alone. Moving a row changes the full help and the help of each
// of its letters.
inline constexpr HelpGroup kHelpGroups[] = {
    {"h", true, kIntroduction},
    {"A", true, kAnalysisMethods},
    {"p", true, kProcessingFirst},
    {"i", true, kInputFirst},
    {"p", true, kCrossAndDilation},
    {"i", true, kEndTime},
    {"e", true, kEnvelope},
    {"e", false, kEnvelopeOrder},
    {"p", true, kFilterOption},
    {"i", true, kFilePatterns},
    {"fp", true, kFilterIntroduction},
    {"f", true, kFilterFiles},
    {"p", true, kMixingAndAmplification},
    {"ip", true, kStep},
    {"p", true, kChannels},
    {"i", true, kInPlaceAndData},
    {"p", true, kWindowsAndLogging},
    {"ip", true, kMixingList},
    {"p", true, kFftSizeAndNormalisation},
    {"o", true, kOutput},
    {"p", true, kOversamplingAndResynthesis},
    {"r", true, kPhaseRandomisation},
    {"i", true, kInputFile},
    {"s", true, kShapeInvariance},
    {"p", true, kTimeOption},
    {"t", true, kTransients},
    {"p", true, kTransposition},
    {"v", true, kVoicedUnvoiced},
    {"p", true, kWindowOptions},
};

// Covers each option that has an anchor in the lists above, so a new anchor needs a row here. The
// letter must belong to a section that prints the anchor's text. Where there are two such sections
// the row chooses: -I and -mixlist are printed under 'i' and 'p', and links to them go to the
// input page.
inline constexpr Topic kTopics[] = {
    {"-A", 'A'},
    {"-A-", 'A'},
    {"-Araw", 'A'},
    {"-Afft", 'A'},
    {"-Areasfft", 'A'},
    {"-Afreeze", 'A'},
    {"-Anewfreeze", 'A'},
    {"-Alpc", 'A'},
    {"-Alpc_inv", 'A'},
    {"-Aced", 'A'},
    {"-Aced_inv", 'A'},
    {"-Atenv", 'A'},
    {"-Atenv_inv", 'A'},
    {"-Af0", 'A'},
    {"-Af0p", 'A'},
    {"-Aformant_lpc", 'A'},
    {"-Aformant_ced", 'A'},
    {"-Aformant_tenv", 'A'},
    {"-Apic", 'A'},
    {"-Amask", 'A'},
    {"-numC", 'p'},
    {"-mt", 'p'},
    {"-nvec", 'p'},
    {"-xp_pipe", 'p'},
    {"-o", 'p'},
    {"-F0", 'p'},
    {"-avseg", 'p'},
    {"-cross_ps", 'p'},
    {"-ps_fac", 'p'},
    {"-cross_exp", 'p'},
    {"-output_env", 'e'},
    {"-envmo", 'e'},
    {"-envf0sc", 'e'},
    {"-envp", 'e'},
    {"-envpl", 'e'},
    {"-envgl", 'e'},
    {"-envglnew", 'e'},
    {"-envrd", 'e'},
    {"-envrd_par", 'e'},
    {"-envrdnew", 'e'},
    {"-envglmrk", 'e'},
    {"-envwarp", 'e'},
    {"-envscal", 'e'},
    {"-envscal-no", 'e'},
    {"-envtr", 'e'},
    {"-envorder", 'e'},
    {"-envf0max", 'e'},
    {"-lpcorder", 'e'},
    {"-F", 'p'},
    {"-FCombineMax", 'p'},
    {"-filterFreqLimFac", 'p'},
    {"-filepat", 'i'},
    {"-ofilepat", 'i'},
    {"-Fcomgab", 'f'},
    {"-Fharmony", 'f'},
    {"-Far", 'f'},
    {"-Fbande", 'f'},
    {"-Fbreakpt", 'f'},
    {"-Fclip", 'f'},
    {"-Fdenoise", 'f'},
    {"-Fenvscal", 'f'},
    {"-Ffof", 'f'},
    {"-Ffshift", 'f'},
    {"-Fvconv", 'f'},
    {"-Fgabarit", 'f'},
    {"-Fsurface", 'f'},
    {"-Fsub", 'f'},
    {"-avbeta", 'f'},
    {"-avalpha", 'f'},
    {"-avsfac", 'f'},
    {"-avgamma", 'f'},
    {"-avrelax", 'f'},
    {"-avdet", 'f'},
    {"-G", 'p'},
    {"-X", 'p'},
    {"-g", 'p'},
    {"-I", 'i'},
    {"-Inum", 'i'},
    {"-parover", 'i'},
    {"-sync_pc", 'i'},
    {"-icps", 'p'},
    {"-info", 'p'},
    {"-isdata", 'i'},
    {"-memana", 'i'},
    {"-J", 'p'},
    {"-M", 'p'},
    {"-meta", 'p'},
    {"-mixlist", 'i'},
    {"-N", 'p'},
    {"-Np", 'p'},
    {"-ho", 'o'},
    {"--data_frame", 'o'},
    {"-tirel", 'o'},
    {"@PLAY@", 'o'},
    {"-O", 'o'},
    {"-Odef", 'o'},
    {"-Oa", 'o'},
    {"-oversamp", 'p'},
    {"-synsub", 'p'},
    {"-ramp", 'p'},
    {"-dup", 'p'},
    {"-P", 'p'},
    {"-rnd", 'r'},
    {"-rnd_calcpoly", 'r'},
    {"-force_orig_phases", 'r'},
    {"-rnd_stval", 'r'},
    {"-rnd_ff", 'r'},
    {"-rnd_nfbp", 'r'},
    {"-rnd_force", 'r'},
    {"-rnd_sin", 'r'},
    {"-rnd_voi", 'r'},
    {"-rnd_vufke", 'r'},
    {"-shape", 's'},
    {"-sh_ovmod", 's'},
    {"-sh_intth", 's'},
    {"-sh_ampsumth", 's'},
    {"-sh_rand", 's'},
    {"-transient", 't'},
    {"-td_G", 't'},
    {"-td_conf", 't'},
    {"-td_thresh", 't'},
    {"-td_nument", 't'},
    {"-td_band", 't'},
    {"-td_harmbd", 't'},
    {"-td_evstre", 't'},
    {"-td_evexp", 't'},
    {"-td_int", 't'},
    {"-td_psa", 't'},
    {"-td_act", 't'},
    {"-td_his", 't'},
    {"-td_hoff", 't'},
    {"-td_durfac", 't'},
    {"-td_minoff", 't'},
    {"-td_maxkeep", 't'},
    {"-td_ksc", 't'},
    {"-td_declick", 't'},
    {"-td_mina", 't'},
    {"-td_ampfac", 't'},
    {"-td_relax", 't'},
    {"-td_forcerelax", 't'},
    {"-td_nosync", 't'},
    {"-td_beatpos", 't'},
    {"-pd_minmax", 't'},
    {"-tr_vure", 't'},
    {"-trmdlp", 't'},
    {"-trans", 'p'},
    {"-transnc", 'p'},
    {"-transke", 'p'},
    {"-transenv", 'p'},
    {"-transmo", 'p'},
    {"-syntr", 'p'},
    {"-tr_filt", 'p'},
    {"-vuf_intro", 'v'},
    {"-Vuf", 'v'},
    {"-keepUV", 'v'},
    {"-output_vuf", 'v'},
    {"-vu_errlev", 'v'},
    {"-vu_nument", 'v'},
    {"-vu_rth", 'v'},
    {"-vu_f0lim", 'v'},
    {"-vu_fr", 'v'},
    {"-vu_fac", 'v'},
    {"-vu_dem", 'v'},
    {"-vu_remix", 'v'},
    {"-vu_peakst", 'v'},
    {"-vu_res", 'v'},
    {"-vu_rep", 'v'},
    {"-vu_repset", 'v'},
    {"-W", 'p'},
    {"-winn", 'p'},
};

// ---- Look-ups.

// The page of a topic letter, or null for a letter without a page.
constexpr const char* page_of(char letter) {
    // The cases cover the letters used in kTopics, so page_of(topic_of(option)) gives a page for
    // each option listed there. For "-Fclip" the letter is 'f' and the page is krvhelpFilter.html.
    switch (letter) {
        case 'A': return "krvhelpAnalyse.html";
        case 'p': return "krvhelpProcessing.html";
        case 'i': return "krvhelpInput.html";
        case 'e': return "krvhelpEnv.html";
        case 'f': return "krvhelpFilter.html";
        case 'o': return "krvhelpOutput.html";
        case 'r': return "krvhelpRand.html";
        case 's': return "krvhelpShapeInv.html";
        case 't': return "krvhelpTransients.html";
        case 'v': return "krvhelpVUF.html";
        // Also reached by 'h' and 'a', which are help letters without a page here, and by the 0
        // that topic_of returns for an unknown option. Callers have to test for null before using
        // the name.
        default: return nullptr;
    }
}

// The topic letter of a documented option, or 0.
inline char topic_of(const char* option) {
    // The whole string must match: "-A" does not find "-Afft", and "-G" does not find "-g". The
    // option must not be null, since strcmp needs two strings.
    for (const Topic& topic : kTopics)
        if (std::strcmp(topic.option, option) == 0) return topic.letter;
    // 0 is not used as a letter in kTopics, so it cannot be confused with a real topic.
    return 0;
}

// The markup list of a formatted help key (empty for any other key).
inline std::span<const MarkItem> markup_of(const char* key) {
    // The returned span views a static array, so it stays valid for the whole run and the caller
    // has nothing to release.
    for (const FormattedKey& entry : kFormattedKeys)
        if (std::strcmp(entry.key, key) == 0) return entry.items;
    // An empty result does not prove that the key is unknown, because a formatted text without
    // arguments gives the same. is_formatted_help_key tells the two cases apart.
    return {};
}

// Whether a key is a help key, and whether it is printed raw.
inline bool is_raw_help_key(const char* key) {
    // These two keys are in no section, so the search below would not find them and they would be
    // reported as not raw.
    if (std::strcmp(key, kUsageHelp) == 0 || std::strcmp(key, kHtmlFoot) == 0) return true;
    // Goes through the sections whatever their letters or withAll, since a key's flag does not
    // depend on where it is printed.
    for (const HelpGroup& group : kHelpGroups)
        for (const HelpKey& entry : group.keys)
            if (entry.raw && std::strcmp(entry.key, key) == 0) return true;
    // False covers two cases: a formatted key, such as "leccmd:usage-F", and a string that is no
    // help key at all. Only is_formatted_help_key can separate them.
    return false;
}
// Tests for an entry, not for arguments: "leccmd:usageinput" gives true although its markup list
// is empty. The page head is also found here, as it has an entry without being in a section.
inline bool is_formatted_help_key(const char* key) {
    for (const FormattedKey& entry : kFormattedKeys)
        if (std::strcmp(entry.key, key) == 0) return true;
    // Raw keys end here too, because they have no entry in kFormattedKeys. A key for which both
    // this and is_raw_help_key give false is not a help key.
    return false;
}

// Formats a help text whose only conversions are "%s" (with flags, width and precision) and
// "%%": each "%s" takes the next argument. False for any other conversion or another count.
bool format_markup(const char* text, const std::vector<std::string>& arguments, std::string& out);

}  // namespace krv::help
