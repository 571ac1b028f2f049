/*
 * Holds the program's user-facing texts in French and English and looks them up by key. One row
 * table pairs each key with both texts. STRINGS splits it once into a Table per language. A
 * Translator keeps a language normalised to a supported one and looks keys up there, falling back
 * to French and then to the key itself. Texts can carry the company host name, worked out once
 * from config::COMPANY_URL while the rows are built. They can also carry {name} fields, which the
 * two-argument t fills from a Fields map at lookup time.
 */
#include "flasher_core/i18n.h"

#include <QUrl>
#include <algorithm>
#include <initializer_list>

#include "flasher_core/config.h"

namespace flasher_core::i18n {

namespace {

// A text given in pieces; HOST stands for the company host name.
struct Piece {
    const char *text; // nullptr: the host name
};
// HOST is a Piece with no text. Placed among literals, as in T("Fetching firmware from ", HOST,
// "..."), it marks where the host name goes.
constexpr Piece HOST{nullptr};

// Joins the pieces in order and puts the host name wherever a piece has no text, so each call
// yields one finished string and no marker is left in the tables.
std::string T(std::initializer_list<Piece> pieces)
{
    // Worked out on the first call only, which happens while rows() builds its table; every later
    // call reuses it.
    static const std::string host = company_host_name(config::COMPANY_URL);
    std::string out;
    for (const Piece &p : pieces)
        out += p.text ? std::string(p.text) : host;
    return out;
}

// Turns each argument, a string literal or HOST, into a Piece and passes the braced list to the
// overload above, so both T("Prêt.") and T("a", HOST, "b") resolve.
template <typename... Args>
std::string T(Args... args)
{
    return T({Piece{args}...});
}

// One key with its French and English texts, already joined with the host name.
struct Row {
    const char *key;
    std::string fr;
    std::string en;
};

// Built on the first call and kept until the program ends.
const std::vector<Row> &rows()
{
    // Each row is key, French, English. Braced names such as {count}, {port} or {desc} stay as
    // written here and are filled by the two-argument Translator::t. A name the caller gives no
    // value for stays in the shown text, braces included.
    static const std::vector<Row> table{
    {"window_title", T("{app} Programmer"), T("{app} Programmer")},
    {"tab_flash", T("Flasher"), T("Flash")},
    {"tab_advanced", T("Options avancées"), T("Advanced options")},
    {"section_firmware", T("Fichier firmware (.bin)"), T("Firmware file (.bin)")},
    {"no_file_selected", T("Aucun fichier sélectionné (ou glisse-dépose ton .bin ici)"), T("No file selected (or drag & drop your .bin here)")},
    {"browse", T("Parcourir..."), T("Browse...")},
    {"section_port", T("Interface USB"), T("USB interface")},
    {"usb_interface_generic", T("Interface USB Compatible"), T("Compatible USB interface")},
    {"interface_serial_number", T("n° de série {serial}"), T("serial no. {serial}")},
    {"bridge_not_identified_title", T("Calculateur non identifié"), T("ECU not identified")},
    {"bridge_not_identified_body", T("{count} calculateurs sont branchés et celui de l'interface {port} n'a pas pu être identifié : rien ne lui a été envoyé. Débranche les autres calculateurs pour ne garder que celui-ci, puis réessaie."), T("{count} ECUs are plugged in and the one on interface {port} could not be identified: nothing was sent to it. Unplug the other ECUs so that only this one remains, then try again.")},
    {"bridge_not_chosen_body", T("{count} calculateurs sont branchés et aucune interface n'est choisie. Choisis l'interface du calculateur voulu, ou débranche les autres, puis réessaie."), T("{count} ECUs are plugged in and no interface is chosen. Choose the interface of the ECU you want, or unplug the others, then try again.")},
    {"refresh", T("Actualiser"), T("Refresh")},
    {"option_verify", T("Vérifier la mémoire après écriture (recommandé)"), T("Verify memory after writing (recommended)")},
    {"option_skip_unchanged", T("Ne pas réécrire les secteurs déjà identiques (plus rapide)"), T("Skip sectors that already match (faster)")},
    {"flash_button", T("Flasher le calculateur"), T("Flash the ECU")},
    {"erase_button", T("Effacement complet"), T("Full erase")},
    {"status_ready", T("Prêt."), T("Ready.")},
    {"status_running", T("Opération en cours..."), T("Operation in progress...")},
    {"status_success", T("Terminé avec succès."), T("Completed successfully.")},
    {"status_failed", T("Échec."), T("Failed.")},
    {"language_label", T("Langue :"), T("Language:")},
    {"connect_button", T("Se connecter"), T("Connect")},
    {"disconnect_button", T("Se déconnecter"), T("Disconnect")},
    {"connected_status", T("Connecté"), T("Connected")},
    {"connecting_status", T("Connexion..."), T("Connecting...")},
    {"connect_failed_title", T("Connexion impossible"), T("Connection failed")},
    {"connect_failed_body", T("Impossible de communiquer avec le calculateur. Vérifie qu'il est bien branché et qu'aucun autre logiciel ne l'utilise déjà."), T("Could not communicate with the ECU. Check that it is connected and that no other software is already using it.")},
    {"ecu_disconnected_title", T("Calculateur débranché"), T("ECU disconnected")},
    {"ecu_disconnected_body", T("ECU déconnecté. Rebranche-le puis clique sur \"Se connecter\"."), T("ECU disconnected. Plug it back in, then click \"Connect\".")},
    {"multi_device_title", T("Plusieurs interfaces détectées"), T("Multiple interfaces detected")},
    {"multi_device_body", T("Plusieurs interfaces USB sont détectées. Assure-toi qu'un seul calculateur est branché pour éviter de te tromper de carte.\n\nContinuer ?"), T("Several USB interfaces are detected. Make sure only one ECU is connected to avoid flashing the wrong board.\n\nContinue?")},
    {"no_bin_selected", T("Choisis d'abord un fichier .bin à flasher."), T("Choose a .bin file to flash first.")},
    {"no_port_selected", T("Aucune interface USB sélectionnée. Clique sur Actualiser."), T("No USB interface selected. Click Refresh.")},
    {"select_port_in_list", T("Sélectionne un port dans la liste."), T("Select a port from the list.")},
    {"ports_found", T("{n} interface(s) USB détectée(s)."), T("{n} USB interface(s) detected.")},
    {"no_ports_found", T("Aucune interface USB détectée. Branche le calculateur et clique sur Actualiser."), T("No USB interface detected. Connect the ECU and click Refresh.")},
    {"flash_success_title", T("Flash réussi"), T("Flash successful")},
    {"flash_success_body", T("Flash terminé avec succès !"), T("Flash completed successfully!")},
    {"erase_confirm_title", T("Confirmer l'effacement complet"), T("Confirm full erase")},
    {"erase_confirm_body", T("Cette action efface ENTIÈREMENT la mémoire du calculateur.\nIl restera en mode bootloader (prêt pour un nouveau flash immédiat) et ne redémarrera pas tant qu'un nouveau firmware n'est pas flashé.\n\nContinuer ?"), T("This ENTIRELY erases the ECU's memory.\nIt will stay in bootloader mode (ready for an immediate new flash) and will not start again until new firmware is flashed.\n\nContinue?")},
    {"unexpected_image_title", T("Fichier inhabituel"), T("Unusual file")},
    {"unexpected_image_body", T("{message}\n\nFlasher quand même ce fichier ? Le calculateur sera effacé."), T("{message}\n\nFlash this file anyway? The ECU will be erased.")},
    {"erase_success_title", T("Effacement réussi"), T("Erase successful")},
    {"erase_success_body", T("Effacement complet terminé avec succès."), T("Full erase completed successfully.")},
    {"error_title", T("Erreur"), T("Error")},
    {"details_button", T("Détails"), T("Details")},
    {"dropped_invalid_file", T("Le fichier déposé n'est pas un fichier .bin."), T("The dropped file is not a .bin file.")},
    {"advanced_locked_title", T("Onglet protégé"), T("Protected tab")},
    {"advanced_locked_not_configured", T("Aucun mot de passe n'est configuré pour cet onglet (voir flasher_core/config). Il reste verrouillé par sécurité."), T("No password is configured for this tab (see flasher_core/config). It stays locked for safety.")},
    {"advanced_password_prompt", T("Mot de passe :"), T("Password:")},
    {"advanced_unlock_button", T("Déverrouiller"), T("Unlock")},
    {"advanced_wrong_password", T("Mot de passe incorrect."), T("Incorrect password.")},
    {"advanced_warning", T("⚠️ Un mauvais réglage peut endommager le calculateur. Ne modifie que si tu sais ce que tu fais."), T("⚠️ A wrong setting can damage the ECU. Only change this if you know what you're doing.")},
    {"advanced_voltage_label", T("Tension d'allumage :"), T("Ignition voltage:")},
    {"advanced_mode_label", T("Mode d'allumage :"), T("Ignition mode:")},
    {"advanced_apply_confirm_title", T("Confirmer le changement"), T("Confirm the change")},
    {"advanced_apply_confirm_body", T("Appliquer ce nouveau réglage d'allumage ?\n\n{desc}"), T("Apply this new ignition setting?\n\n{desc}")},
    {"advanced_apply_success", T("Réglage appliqué et vérifié avec succès."), T("Setting applied and verified successfully.")},
    {"advanced_apply_failed", T("Le réglage n'a pas pu être appliqué. Vérifie la connexion et réessaie."), T("The setting could not be applied. Check the connection and try again.")},
    {"advanced_not_connected", T("Branche le calculateur puis clique sur \"Se connecter\" en haut de la fenêtre."), T("Connect the ECU, then click \"Connect\" at the top of the window.")},
    {"advanced_unit_connected", T("Connecté à {unit}"), T("Connected to {unit}")},
    {"advanced_unit_disconnected", T("Aucun calculateur connecté."), T("No ECU connected.")},
    {"advanced_reason_not_connected", T("Aucune valeur affichée : les réglages sont lus dans le calculateur une fois connecté. Clique sur \"Se connecter\" en haut de la fenêtre."), T("No value shown: the settings are read from the ECU once it is connected. Click \"Connect\" at the top of the window.")},
    {"advanced_reason_connecting", T("Connexion en cours : les réglages seront lus dans le calculateur dès qu'elle sera établie."), T("Connecting: the settings will be read from the ECU as soon as the connection is made.")},
    {"advanced_reason_job", T("Une opération est en cours sur le calculateur : les réglages avancés restent verrouillés jusqu'à la fin."), T("An operation is running on the ECU: the advanced settings stay locked until it ends.")},
    {"advanced_reason_reading", T("Lecture des réglages dans le calculateur..."), T("Reading the settings from the ECU...")},
    {"advanced_reason_read_failed", T("Les réglages n'ont pas pu être lus dans le calculateur : déconnecte-le puis reconnecte-le pour réessayer."), T("The settings could not be read from the ECU: disconnect it, then connect it again to try again.")},
    {"advanced_unit_sole_bridge", T("l'unique pont MCP2221 branché"), T("the only MCP2221 bridge plugged in")},
    {"advanced_apply_confirm_unit_body", T("Appliquer ce nouveau réglage d'allumage au calculateur de {unit} ?\n\n{desc}"), T("Apply this new ignition setting to the ECU on {unit}?\n\n{desc}")},
    {"advanced_apply_unconfirmed_title", T("Réglage non confirmé"), T("Setting not confirmed")},
    {"advanced_apply_readback_differs", T("Le réglage ({desc}) est enregistré dans le calculateur et son application a été acceptée, mais la relecture donne une autre valeur : il n'a pas pu être confirmé. Débranche puis rebranche le calculateur pour qu'il reparte du réglage enregistré."), T("The setting ({desc}) is stored in the ECU and applying it was accepted, but reading it back gives another value: it could not be confirmed. Unplug the ECU and plug it back in so that it starts again from the stored setting.")},
    {"advanced_apply_readback_failed", T("Le réglage ({desc}) est enregistré dans le calculateur et son application a été acceptée, mais la relecture a échoué : il n'a pas pu être confirmé."), T("The setting ({desc}) is stored in the ECU and applying it was accepted, but reading it back failed: it could not be confirmed.")},
    {"advanced_apply_stored_title", T("Réglage enregistré, pas encore actif"), T("Setting stored, not active yet")},
    {"advanced_apply_stored_not_applied", T("Le nouveau réglage ({desc}) est enregistré dans le calculateur mais n'a pas pu être appliqué tout de suite : il prendra effet à la prochaine mise sous tension du calculateur (débranche-le puis rebranche-le)."), T("The new setting ({desc}) is stored in the ECU but could not be applied right away: it will take effect at the ECU's next power-up (unplug it, then plug it back in).")},
    {"smart", T("smart"), T("smart")},
    {"dumb", T("dumb"), T("dumb")},
    {"system_label", T("Système :"), T("System:")},
    {"system_switch_busy", T("Termine l'opération en cours avant de changer de système."), T("Finish the current operation before switching systems.")},
    {"section_dfu_device", T("Périphérique USB (DFU)"), T("USB device (DFU)")},
    {"no_dfu_device_selected", T("Aucun périphérique DFU sélectionné. Branche le composant en mode bootloader et clique sur Actualiser."), T("No DFU device selected. Connect the chip in bootloader mode and click Refresh.")},
    {"no_dfu_devices_found", T("Aucun périphérique DFU détecté."), T("No DFU device detected.")},
    {"dfu_util_unavailable_title", T("Outil dfu-util indisponible"), T("dfu-util tool unavailable")},
    {"manual_boot_title", T("Mets le calculateur en bootloader"), T("Put the ECU into bootloader mode")},
    {"manual_boot_body", T("Mets maintenant le composant en mode bootloader (bouton de la carte déportée, ou cavalier/bouton BOOT0), PUIS clique sur OK.\n\nLe logiciel va essayer de s'y synchroniser pendant environ 60 secondes."), T("Now put the chip into bootloader mode (remote board button, or BOOT0 jumper/button), THEN click OK.\n\nThe software will try to synchronize with it for about 60 seconds.")},
    {"firmware_source_browse", T("Parcourir un fichier"), T("Browse a file")},
    {"firmware_source_imported", T("Firmware importé (", HOST, ")"), T("Imported firmware (", HOST, ")")},
    {"import_button", T("Importer"), T("Import")},
    {"importing_in_progress", T("Récupération des firmwares depuis ", HOST, "..."), T("Fetching firmware from ", HOST, "...")},
    {"no_imported_firmware_placeholder", T("Aucun firmware importé pour le moment"), T("No imported firmware yet")},
    {"select_imported_firmware_placeholder", T("Choisis un firmware dans cette liste"), T("Choose a firmware from this list")},
    {"no_imported_firmware_selected", T("Choisis un firmware importé dans la liste (ou clique sur \"Importer\")."), T("Choose an imported firmware from the list (or click \"Import\").")},
    {"import_failed_title", T("Importation impossible"), T("Import failed")},
    {"import_failed_body", T("Impossible de récupérer les firmwares depuis ", HOST, " :\n{detail}\n\n{advice}"), T("Could not fetch firmware from ", HOST, ":\n{detail}\n\n{advice}")},
    {"import_advice_network", T("Vérifie ta connexion internet."), T("Check your internet connection.")},
    {"import_advice_certificate", T("Le certificat du site a été refusé : vérifie la date et l'heure de l'ordinateur, et qu'aucun proxy ou antivirus n'intercepte les connexions sécurisées."), T("The site's certificate was refused: check the computer's date and time, and that no proxy or antivirus intercepts secure connections.")},
    {"import_advice_site", T("Le site n'a pas fourni ce que le programme attend : réessaie plus tard et, si le problème persiste, contacte le support."), T("The site did not provide what the program expects: try again later and, if the problem persists, contact support.")},
    {"import_advice_archive", T("Un pack téléchargé est endommagé ou non conforme : réessaie plus tard et, si le problème persiste, contacte le support."), T("A downloaded pack is damaged or not as expected: try again later and, if the problem persists, contact support.")},
    {"import_advice_disk_full", T("Le disque est plein : libère de la place, puis relance l'import."), T("The disk is full: free some space, then import again.")},
    {"import_advice_unexpected", T("Réessaie et, si le problème persiste, contacte le support en joignant l'historique du programme."), T("Try again and, if the problem persists, contact support with the program's history log.")},
    {"import_advice_storage", T("Vérifie que le dossier des firmwares importés est accessible en écriture, puis relance l'import."), T("Check that the imported firmware folder can be written to, then import again.")},
    {"import_none_found_title", T("Aucun firmware disponible"), T("No firmware available")},
    {"import_none_found_body", T("Aucun fichier .bin correspondant à ce système n'a été trouvé sur la page téléchargements de ", HOST, " pour le moment."), T("No .bin file matching this system was found on the ", HOST, " downloads page yet.")},
    {"status_writing_bytes", T("Écriture : {done} / {total} octets"), T("Writing: {done} / {total} bytes")},
    {"status_verifying_bytes", T("Vérification : {done} / {total} octets"), T("Verifying: {done} / {total} bytes")},
    {"status_time_left", T("{progress} — reste environ {time}"), T("{progress} — about {time} left")},
    {"status_boot_wait", T("Mets le calculateur en mode bootloader maintenant (bouton de la carte ou cavalier BOOT0) — attente : {elapsed} s / {limit} s"), T("Put the ECU into bootloader mode now (board button or BOOT0 jumper) — waiting: {elapsed} s / {limit} s")},
    {"status_stopping", T("Arrêt en cours : la fenêtre se fermera dès que le calculateur sera relâché..."), T("Stopping: the window will close as soon as the ECU is released...")},
    {"history_lost_body", T("Le journal historique ({path}) ne peut pas être écrit : {reason}. L'historique des opérations n'est pas conservé ; elles se poursuivent sans lui."), T("The history log ({path}) cannot be written: {reason}. No history of the operations is being kept; they go on without it.")},
    {"summary_flash_verified", T("Dernier flash : {bytes} octets écrits et vérifiés en {time}."), T("Last flash: {bytes} bytes written and verified in {time}.")},
    {"summary_flash_unverified", T("Dernier flash : {bytes} octets écrits (sans vérification) en {time}."), T("Last flash: {bytes} bytes written (not verified) in {time}.")},
    {"summary_erase", T("Dernier effacement complet terminé en {time}."), T("Last full erase completed in {time}.")},
    {"summary_failed", T("Dernière opération en échec : {message}"), T("Last operation failed: {message}")},
    {"close_during_job_title", T("Opération en cours"), T("Operation in progress")},
    {"close_during_job_body", T("Un flash ou un effacement est en cours. L'arrêter pour fermer la fenêtre ?\n\nOui : l'opération s'arrête au prochain point sûr, le calculateur est relâché, puis la fenêtre se ferme.\nNon : l'opération continue."), T("A flash or erase is in progress. Stop it to close the window?\n\nYes: the operation stops at the next safe point, the ECU is released, then the window closes.\nNo: the operation goes on.")},
    {"no_interface_placeholder", T("Calculateur non détecté : branche-le, actualise"), T("No ECU detected: plug it in and refresh")},
    {"no_dfu_device_placeholder", T("Carte DFU non détectée : branche-la, actualise"), T("No board in DFU mode: plug it in and refresh")},
    {"question_ecu", T("Calculateur concerné : {unit}"), T("ECU concerned: {unit}")},
    {"question_board", T("Carte concernée : {unit}"), T("Board concerned: {unit}")},
    {"job_card_title", T("Opération en cours"), T("Operation in progress")},
    {"job_card_flash", T("Flash de {file}"), T("Flashing {file}")},
    {"job_card_file", T("{bytes} octets — SHA-256 {digest}…"), T("{bytes} bytes — SHA-256 {digest}…")},
    {"job_card_erase", T("Effacement complet de la mémoire"), T("Full erase of the memory")},
    {"job_card_target", T("Système : {system} — interface : {unit}"), T("System: {system} — interface: {unit}")},
    {"form_locked_reason", T("Les réglages restent verrouillés jusqu'à la fin de l'opération."), T("Settings stay locked until the operation ends.")},
    {"cancel_button", T("Annuler"), T("Cancel")},
    {"status_cancelling", T("Annulation demandée : l'opération s'arrête au prochain point sûr..."), T("Cancelling: the operation stops at its next safe point...")},
    {"status_cancelled", T("Opération annulée."), T("Operation cancelled.")},
    {"job_cancelled_title", T("Opération annulée"), T("Operation cancelled")},
    {"boot_wait_countdown_caption", T("Temps restant pour passer le calculateur en mode bootloader :"), T("Time left to put the ECU into bootloader mode:")},
    {"progress_percent", T("{percent} %"), T("{percent}%")},
    {"progress_time_left", T("{percent} % — temps restant estimé : {time}"), T("{percent}% — estimated time left: {time}")},
    {"status_elapsed", T("{phase} — depuis {time}"), T("{phase} — for {time}")},
    {"status_written_unverified", T("Écrit, non vérifié."), T("Written, not verified.")},
    {"flash_unverified_title", T("Firmware écrit, non vérifié"), T("Firmware written, not verified")},
    {"summary_flash_unverifiable", T("Dernier flash : écrit, non vérifié — {message}"), T("Last flash: written, not verified — {message}")},
    {"summary_cancelled", T("Dernière opération annulée : {message}"), T("Last operation cancelled: {message}")},
    {"import_found", T("{count} firmware(s) trouvé(s) : choisis-en un dans la liste."), T("{count} firmware file(s) found: choose one from the list.")},
    };
    // Returned by reference: the vector is never copied or changed after it is built.
    return table;
}

// Searches in table order, so when a key appears twice the first row wins. The pointer points into
// a static table that is never changed, and null means the key is absent.
const std::string *find(const Table &table, const std::string &key)
{
    auto it = std::find_if(table.begin(), table.end(), [&](const auto &row) { return row.first == key; });
    return it == table.end() ? nullptr : &it->second;
}

// Maps any requested language to one the tables have, with French as the default.
std::string normalise_language(const std::string &language)
{
    const auto &supported = SUPPORTED_LANGUAGES();
    // The match is exact and case-sensitive: "en" stays "en", while "EN" or "de" becomes "fr".
    return std::find(supported.begin(), supported.end(), language) != supported.end() ? language : "fr";
}

} // namespace

// Each code here also has a table in STRINGS. A code added here without one would still show
// French through t's fallback.
const std::vector<std::string> &SUPPORTED_LANGUAGES()
{
    static const std::vector<std::string> languages{"fr", "en"};
    return languages;
}

// Splits the rows into one key-to-text table per language, built once by the immediately called
// lambda. Both tables list the same keys in the order of rows().
const std::map<std::string, Table> &STRINGS()
{
    static const std::map<std::string, Table> strings = [] {
        Table fr, en;
        for (const Row &row : rows()) {
            // Each row feeds both tables, so a key exists in French exactly when it exists in
            // English, though either text may be empty.
            fr.emplace_back(row.key, row.fr);
            en.emplace_back(row.key, row.en);
        }
        return std::map<std::string, Table>{{"fr", std::move(fr)}, {"en", std::move(en)}};
    }();
    return strings;
}

std::string company_host_name(const std::string &company_url)
{
    const QUrl url(QString::fromStdString(company_url));
    QString host = url.host();
    if (host.isEmpty()) {
        // Not a full URL: drop a scheme and anything after the first '/' by hand.
        host = QString::fromStdString(company_url);
        const auto scheme = host.indexOf(QStringLiteral("://"));
        if (scheme >= 0)
            host = host.mid(scheme + 3);
        // section keeps everything before the first '/', or the whole text when there is none.
        host = host.section(u'/', 0, 0);
    }
    if (host.startsWith(QStringLiteral("www."), Qt::CaseInsensitive))
        host = host.mid(4);
    return host.toStdString();
}

// The language is normalised at once, so language_ always names one of SUPPORTED_LANGUAGES.
Translator::Translator(const std::string &language) : language_(normalise_language(language)) {}

// Uses the same normalisation as the constructor: an unsupported code switches the translator to
// French instead of failing.
void Translator::set_language(const std::string &language)
{
    language_ = normalise_language(language);
}

// Looks the key up in the current language, then in French when it is missing or empty there. If
// both fail it returns the key itself, so t("no_such_key") gives "no_such_key" instead of failing.
std::string Translator::t(const std::string &key) const
{
    const auto &strings = STRINGS();
    // language_ is always normalised, so this find succeeds for the codes STRINGS builds. The
    // French table is still used if it fails.
    auto table = strings.find(language_);
    // STRINGS always builds "fr", so at() finds it here.
    const Table &french = strings.at("fr");
    const std::string *text = find(table == strings.end() ? french : table->second, key);
    // An empty translation counts as missing, so a row left blank in English shows its French
    // text.
    if (!text || text->empty())
        text = find(french, key);
    return text ? *text : key;
}

// Fills each {name} in the translated text with that name's value from fields. For example, "{n}
// interface(s) USB détectée(s)." with n = "2" gives "2 interface(s) USB détectée(s).". Names not
// in fields, and a '{' with no later '}', are copied unchanged.
std::string Translator::t(const std::string &key, const Fields &fields) const
{
    // The translation is fetched first with its fallbacks, so the fields are filled into French
    // text when English lacks the key.
    std::string text = t(key);
    // With no fields, the text is returned as it is, braces included, without scanning.
    if (fields.empty())
        return text;
    std::string out;
    // Only a starting size: values longer than their placeholders make the string grow as usual.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '{') {
            // The field name runs to the nearest '}'. In "{a{b}" the first candidate is "a{b";
            // when that is no field, the '{' is copied and the scan resumes one character on,
            // where "{b}" can still match.
            const auto close = text.find('}', i + 1);
            if (close != std::string::npos) {
                // substr(i + 1, close - i - 1) is the text strictly between the braces: for "{n}"
                // at i = 0, close is 2 and the name is "n".
                auto field = fields.find(text.substr(i + 1, close - i - 1));
                if (field != fields.end()) {
                    out += field->second;
                    // Resuming after the '}' means inserted values are never scanned again, so a
                    // value that itself contains "{n}" is copied literally.
                    i = close + 1;
                    continue;
                }
            }
        }
        // Bytes are copied one at a time, which keeps UTF-8 intact, because the bytes of '{' and
        // '}' never occur inside a multi-byte character.
        out += text[i++];
    }
    return out;
}

} // namespace flasher_core::i18n
