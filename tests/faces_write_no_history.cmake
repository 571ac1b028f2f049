# The window and the command line only start the use cases and render their reports: the lines those
# write to the history log are the core's. Fails when one of their wordings appears in src/gui or
# src/cli, or when the core includes either of them.
#   cmake -DSOURCE_DIR=<repository> -P faces_write_no_history.cmake
set(wordings
  "--- Début"
  "Opération interrompue : sortie immédiate"
  "[dfu] "
  "[import] "
  "[avancé] "
  "Réglage avancé appliqué"
  "Échec du réglage avancé"
  "Échec de lecture des réglages avancés"
  "Échec de la liste des"
  "détecté(s)"
  "périphériques détectés"
  "cartes en mode DFU détectées"
  "Mode bootloader manuel"
  "[info]"
  "[connexion]"
  "[thème]"
  "[sortie]"
  "[comparaison]"
  "[vérification]"
  "[historique]"
  "--- Arrêt anormal"
  "--- Opération interrompue"
  "Connexion établie"
  "Échec de connexion"
  "Déconnecté"
  "Calculateur débranché"
  "Système changé"
  "Calculateurs refusés")
set(found "")
file(GLOB_RECURSE faces "${SOURCE_DIR}/src/gui/*.cpp" "${SOURCE_DIR}/src/gui/*.h"
                        "${SOURCE_DIR}/src/cli/*.cpp" "${SOURCE_DIR}/src/cli/*.h")
foreach(path IN LISTS faces)
  file(READ "${path}" text)
  foreach(wording IN LISTS wordings)
    string(FIND "${text}" "${wording}" at)
    if(NOT at EQUAL -1)
      string(APPEND found "  ${path}: \"${wording}\"\n")
    endif()
  endforeach()
endforeach()
file(GLOB_RECURSE core "${SOURCE_DIR}/src/flasher_core/*")
foreach(path IN LISTS core)
  file(READ "${path}" text)
  if(text MATCHES "#[ \t]*include[ \t]*[\"<](gui|cli)/")
    string(APPEND found "  ${path}: includes ${CMAKE_MATCH_0}\n")
  endif()
endforeach()
if(NOT found STREQUAL "")
  message(FATAL_ERROR "History wording outside the core, or the core including a face:\n${found}")
endif()
