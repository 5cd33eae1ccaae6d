# Writes the manual page of quilvane-publish from the tool's own --help of every verb, so the page
# covers each verb as the tool explains it, dated with the release's changelog entry.
#   cmake -DTOOL=quilvane-publish -DTEMPLATE=page.1.in -DCHANGELOG=changelog.in -DOUT=page.1 -P man_page.cmake

# The month and year of the newest changelog entry ("... Fri, 25 Dec 2026 00:00:00 +0000").
file(READ ${CHANGELOG} changelog)
string(REGEX MATCH " -- [^\n]*  [A-Z][a-z][a-z], [0-9]+ ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9])" dated "${changelog}")
if(NOT dated)
  message(FATAL_ERROR "${CHANGELOG}: no dated entry")
endif()
set(months Jan January Feb February Mar March Apr April May May Jun June Jul July Aug August Sep September
    Oct October Nov November Dec December)
list(FIND months ${CMAKE_MATCH_1} at)
math(EXPR at "${at} + 1")
list(GET months ${at} month)
set(QUILVANE_MAN_DATE "${month} ${CMAKE_MATCH_2}")

# roff: a backslash is written \e, a line starting with "." or "'" is guarded with \&, and "-" is
# the minus sign options are typed with.
function(roff_text text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(verbs "keys new" "keys show" "root init" "root rotate" "root verify" "repo init" "release" "refresh" "rollback" "retire"
    "status" "sign" "promote" "nginx-config" "edge-config" "decision sign" "decision verify" "json check"
    "json canonicalize" "manifest check")
set(commands "")
foreach(verb IN LISTS verbs)
  separate_arguments(words UNIX_COMMAND "${verb}")
  execute_process(COMMAND ${TOOL} ${words} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    continue()  # a verb this build leaves out
  endif()
  # "usage: quilvane-publish VERB ARGS\n[more usage lines]\n\nexplanation"
  string(FIND "${help}" "\n\n" cut)
  if(cut EQUAL -1)
    set(usage "${help}")
    set(body "")
  else()
    string(SUBSTRING "${help}" 0 ${cut} usage)
    math(EXPR cut "${cut} + 2")
    string(SUBSTRING "${help}" ${cut} -1 body)
  endif()
  string(REGEX REPLACE "(^|\n) *usage: quilvane-publish " "\\1" usage "${usage}")
  string(REGEX REPLACE "(^|\n) +quilvane-publish " "\\1" usage "${usage}")
  string(STRIP "${usage}" usage)
  string(STRIP "${body}" body)
  roff_text("${usage}" usage)
  roff_text("${body}" body)
  string(REPLACE "\n" "\n.br\n" usage "${usage}")
  string(APPEND commands ".SS \"${verb}\"\n.nf\n${usage}\n.fi\n.PP\n.nf\n${body}\n.fi\n")
endforeach()
set(QUILVANE_PUBLISH_COMMANDS "${commands}")
configure_file(${TEMPLATE} ${OUT} @ONLY)
