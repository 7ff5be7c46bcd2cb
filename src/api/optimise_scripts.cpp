// The optimiser's script templates. Placeholders are filled in one pass, so a path that happens to
// contain a placeholder's name is taken as text.
#include "api/optimise.h"

#include <array>
#include <utility>

namespace kivo {

namespace {

// Unless undoing, the script drops Kivo's own Allow rule and any inbound Block rules on the exe,
// then adds one Allow rule on every profile. Unless firewall-only, it saves the current AC and DC
// values of the power setting named by $sub and $set only when the power file is absent, so later
// runs keep the first values, and sets both to 0. It then moves matching driver properties to the
// wanted values, recording each old value once per adapter and name, and restarts only the
// adapters it changed.
const char* const kWindowsTemplate = R"PS(# Kivo's Wi-Fi tuning, written before each run and started with administrator rights.
$ErrorActionPreference = 'SilentlyContinue'
$out = '%OUT%'
$exe = '%EXE%'
$backupPath = '%BACKUP%'
$powerPath = '%POWER%'
$undo = %UNDO%
$firewallOnly = %FWONLY%
$sub = '19cbb8fa-5279-450e-9fac-8a3d5fedd0c1'
$set = '12bbebe6-58d6-4636-95bb-3217ef867c1a'
$log = New-Object System.Collections.Generic.List[string]
# The backup is UTF-8 without a byte-order mark, which Windows PowerShell would read in the ANSI
# code page (driver property names are translated); and it hands a JSON array on as one object,
# so the entries are taken out of it one by one.
function Read-Backup {
  if (-not (Test-Path -LiteralPath $backupPath)) { return }
  foreach ($e in (Get-Content -LiteralPath $backupPath -Raw -Encoding UTF8 | ConvertFrom-Json)) { $e }
}
$adapters = @(Get-NetAdapter -Physical | Where-Object { $_.NdisPhysicalMedium -eq 9 })
foreach ($a in $adapters) { $log.Add('Wi-Fi card: ' + $a.InterfaceDescription) }

if (-not $undo) {
  Get-NetFirewallRule -DisplayName 'Kivo' | Remove-NetFirewallRule
  # A cancelled first-start question leaves inbound Block rules for the exe, and a Block rule wins
  # over every Allow rule: they go. (-eq compares paths in any case, as Windows does.)
  $blocks = @(Get-NetFirewallApplicationFilter | Where-Object { $_.Program -eq $exe } | Get-NetFirewallRule |
    Where-Object { $_.Direction -eq 'Inbound' -and $_.Action -eq 'Block' })
  if ($blocks.Count -gt 0) {
    $blocks | Remove-NetFirewallRule
    $log.Add('Firewall: removed ' + $blocks.Count + ' rule(s) that blocked Kivo')
  }
  New-NetFirewallRule -DisplayName 'Kivo' -Direction Inbound -Program $exe -Action Allow -Profile Any | Out-Null
  $log.Add('Firewall: Kivo allowed on every network')
}
if (-not $undo -and -not $firewallOnly) {

  if (-not (Test-Path -LiteralPath $powerPath)) {
    $q = (powercfg /q SCHEME_CURRENT $sub $set) -join "`n"
    $ac = [regex]::Match($q, 'Current AC Power Setting Index:\s*0x([0-9a-fA-F]+)')
    $dc = [regex]::Match($q, 'Current DC Power Setting Index:\s*0x([0-9a-fA-F]+)')
    if ($ac.Success -and $dc.Success) {
      $text = [string][Convert]::ToInt64($ac.Groups[1].Value, 16) + ',' + [string][Convert]::ToInt64($dc.Groups[1].Value, 16)
      [IO.File]::WriteAllText($powerPath, $text)
    }
  }
  powercfg /setacvalueindex SCHEME_CURRENT $sub $set 0 | Out-Null
  powercfg /setdcvalueindex SCHEME_CURRENT $sub $set 0 | Out-Null
  powercfg /setactive SCHEME_CURRENT | Out-Null
  $log.Add('Wi-Fi power saving: off, on charger and on battery')

  $backup = @(Read-Backup)
  $wanted = @(
    @('*Throughput Booster*', 'Enabled'),
    @('*Preferred Band*', '*5*G*'),
    @('*Roaming Aggressiveness*', '*Lowest*'),
    @('*MIMO Power Save*', '*No SMPS*'),
    @('*Channel Width for 5*', '*Auto*'),
    @('*802.11n/ac/ax Wireless Mode*', '*802.11ax*'),
    @('*Transmit Power*', '*Highest*'),
    @('*Packet Coalescing*', 'Disabled')
  )
  foreach ($a in $adapters) {
    $changed = $false
    $props = @(Get-NetAdapterAdvancedProperty -Name $a.Name)
    foreach ($w in $wanted) {
      $p = $props | Where-Object { $_.DisplayName -like $w[0] } | Select-Object -First 1
      if (-not $p) { continue }
      $v = $p.ValidDisplayValues | Where-Object { $_ -like $w[1] } | Select-Object -First 1
      if (-not $v) { continue }
      if ($v -ne $p.DisplayValue) {
        $known = $backup | Where-Object { $_.Adapter -eq $a.Name -and $_.Name -eq $p.DisplayName }
        if (-not $known) { $backup += [pscustomobject]@{ Adapter = $a.Name; Name = $p.DisplayName; Value = $p.DisplayValue } }
        Set-NetAdapterAdvancedProperty -Name $a.Name -DisplayName $p.DisplayName -DisplayValue $v -NoRestart
        $log.Add($p.DisplayName + ': ' + $v)
        $changed = $true
      } else {
        $log.Add($p.DisplayName + ': already ' + $v)
      }
    }
    if ($backup.Count -gt 0) { [IO.File]::WriteAllText($backupPath, (ConvertTo-Json -InputObject @($backup))) }
    if ($changed) {
      Restart-NetAdapter -Name $a.Name -Confirm:$false
      $log.Add('Wi-Fi restarted to apply changes')
    }
  }
} elseif ($undo) {
  if (Test-Path -LiteralPath $backupPath) {
    $backup = @(Read-Backup)
    foreach ($b in $backup) {
      Set-NetAdapterAdvancedProperty -Name $b.Adapter -DisplayName $b.Name -DisplayValue $b.Value -NoRestart
      $log.Add($b.Name + ': back to ' + $b.Value)
    }
    foreach ($n in @($backup | ForEach-Object { $_.Adapter } | Sort-Object -Unique)) { Restart-NetAdapter -Name $n -Confirm:$false }
    Remove-Item -LiteralPath $backupPath
  }
  if (Test-Path -LiteralPath $powerPath) {
    $parts = (Get-Content -LiteralPath $powerPath -Raw).Trim().Split(',')
    powercfg /setacvalueindex SCHEME_CURRENT $sub $set ([int64]$parts[0]) | Out-Null
    powercfg /setdcvalueindex SCHEME_CURRENT $sub $set ([int64]$parts[1]) | Out-Null
    powercfg /setactive SCHEME_CURRENT | Out-Null
    Remove-Item -LiteralPath $powerPath
    $log.Add('Wi-Fi power saving: back to before')
  }
  if ($log.Count -le $adapters.Count) { $log.Add('Nothing to undo') }
}

$result = [ordered]@{ state = 'done'; undo = $undo; log = @($log) }
[IO.File]::WriteAllText($out, (ConvertTo-Json -InputObject $result -Depth 3), (New-Object System.Text.UTF8Encoding $false))
)PS";

// Run by /bin/sh through pkexec, whose environment is reset: every tool is looked up on its PATH.
const char* const kLinuxTemplate = R"SH(#!/bin/sh
# Kivo's Wi-Fi tuning, written before each run and started with administrator rights.
# Every step may fail on its own; the script always runs to its end and leaves its result.
set -f
OUT='%OUT%'
EXE='%EXE%'
BACKUP='%BACKUP%'
POWER='%POWER%'
UNDO=%UNDO%
FIREWALL_ONLY=%FWONLY%
DIR=$(dirname "$OUT")
LOG="$OUT.log"
: >"$LOG"
say() { printf '%s\n' "$*" >>"$LOG"; }
# files made here belong to the owner of the data folder, not to root
mine() { chown --reference="$DIR" "$1" 2>/dev/null; }
word() { case "$1" in ''|*[!A-Za-z0-9._:-]*) return 1 ;; esac; }
wifi_conns() { nmcli -t -f UUID,TYPE connection show --active 2>/dev/null | sed -n 's/^\([^:]*\):802-11-wireless$/\1/p'; }

CARDS=$(iw dev 2>/dev/null | sed -n 's/^[[:space:]]*Interface[[:space:]][[:space:]]*//p')
cards=0
for dev in $CARDS; do
  props=$(udevadm info --query=property --path="/sys/class/net/$dev" 2>/dev/null)
  vendor=$(printf '%s\n' "$props" | sed -n 's/^ID_VENDOR_FROM_DATABASE=//p' | head -n 1)
  model=$(printf '%s\n' "$props" | sed -n 's/^ID_MODEL_FROM_DATABASE=//p' | head -n 1)
  desc=$(printf '%s %s' "$vendor" "$model" | sed 's/^ *//; s/ *$//')
  [ -n "$desc" ] || desc=$(basename "$(readlink "/sys/class/net/$dev/device/driver" 2>/dev/null)" 2>/dev/null)
  [ -n "$desc" ] || desc=$dev
  say "Wi-Fi card: $desc"
  cards=$((cards + 1))
done

if ! $UNDO; then
  fw=ok
  if ufw status 2>/dev/null | grep -q '^Status: active'; then
    # the first rule that matches decides in ufw: a deny for the port would hide the allow
    for rule in 'deny 8765/tcp' 'reject 8765/tcp' 'deny 8765' 'reject 8765'; do
      ufw delete $rule >/dev/null 2>&1
    done
    ufw allow 8765/tcp comment Kivo >/dev/null 2>&1 && ufw allow 47821/udp comment Kivo >/dev/null 2>&1 || fw=
  fi
  if [ "$(firewall-cmd --state 2>/dev/null)" = running ]; then
    firewall-cmd --add-port=8765/tcp --add-port=47821/udp >/dev/null 2>&1
    firewall-cmd --permanent --add-port=8765/tcp --add-port=47821/udp >/dev/null 2>&1 || fw=
  fi
  [ -n "$fw" ] && say "Firewall: Kivo allowed on every network"
fi
if ! $UNDO && ! $FIREWALL_ONLY; then

  if [ ! -e "$POWER" ]; then
    saved=
    for dev in $CARDS; do
      ps=$(iw dev "$dev" get power_save 2>/dev/null | sed -n 's/^Power save:[[:space:]]*//p')
      case "$ps" in on|off) saved="${saved}iw $dev $ps
" ;; esac
    done
    for c in $(wifi_conns); do
      v=$(nmcli -g 802-11-wireless.powersave connection show "$c" 2>/dev/null | sed -n '1{s/[[:space:]].*//;p;}')
      word "$c" && word "$v" && saved="${saved}nm $c $v
"
    done
    if [ -n "$saved" ]; then
      printf '%s' "$saved" >"$POWER"
      mine "$POWER"
    fi
  fi
  changed=
  for dev in $CARDS; do iw dev "$dev" set power_save off >/dev/null 2>&1 && changed=1; done
  for c in $(wifi_conns); do
    word "$c" && nmcli connection modify "$c" 802-11-wireless.powersave 2 >/dev/null 2>&1 && changed=1
  done
  [ -n "$changed" ] && say "Wi-Fi power saving: off, on charger and on battery"
elif $UNDO; then
  if [ -f "$POWER" ]; then
    while read -r kind name value; do
      word "$name" && word "$value" || continue
      case "$kind" in
        iw) case "$value" in on|off) iw dev "$name" set power_save "$value" >/dev/null 2>&1 ;; esac ;;
        nm) nmcli connection modify "$name" 802-11-wireless.powersave "$value" >/dev/null 2>&1 ;;
      esac
    done <"$POWER"
    rm -f "$POWER"
    say "Wi-Fi power saving: back to before"
  fi
  [ "$(wc -l <"$LOG")" -le "$cards" ] && say "Nothing to undo"
fi

esc() { printf '%s' "$1" | tr -d '\000-\037' | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'; }
{
  printf '{"state":"done","undo":%s,"log":[' "$UNDO"
  sep=
  while IFS= read -r line; do
    printf '%s"%s"' "$sep" "$(esc "$line")"
    sep=,
  done <"$LOG"
  printf ']}\n'
} >"$OUT.tmp"
rm -f "$LOG"
mine "$OUT.tmp"
mv -f "$OUT.tmp" "$OUT"
)SH";

// Copies the template byte by byte; at each '%' it tries the six names in order and, on a match,
// appends that value and jumps past the name, so inserted text is never scanned again. For
// example, with %OUT% set to C:\a%EXE%, the text '%OUT%' becomes 'C:\a%EXE%' and stays so. A '%'
// that starts no name, such as the shell's printf '%s', is copied unchanged.
std::string fill(std::string_view tmpl, const std::array<std::pair<std::string_view, std::string>, 6>& values) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    bool hit = false;
    // Only a '%' can start a placeholder, so every other byte skips the name comparisons.
    if (tmpl[i] == '%') {
      for (auto const& [name, value] : values) {
        // substr stops at the template's end, so a name that would run past it simply fails to
        // match.
        if (tmpl.substr(i, name.size()) == name) {
          out += value;
          i += name.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += tmpl[i++];
  }
  return out;
}

}  // namespace

// Doubles each single quotation mark in place, comparing the multi-byte UTF-8 marks as whole byte
// sequences; every other byte is copied unchanged, so other UTF-8 text passes through intact. For
// example, it's becomes it''s, and a path holding a right single quotation mark gets that mark
// twice, which PowerShell reads back as one literal mark.
std::string psQuote(std::string_view s) {
  // PowerShell ends a single-quoted string at any of the four single quotation marks
  static const std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    bool hit = false;
    for (auto q : quotes) {
      if (s.substr(i, q.size()) == q) {
        out += q;
        out += q;
        i += q.size();
        hit = true;
        break;
      }
    }
    // A byte that starts no mark, including a byte of another multi-byte character, goes out
    // alone.
    if (!hit) out += s[i++];
  }
  return out;
}

// Inside single quotes the POSIX shell takes every byte literally except the quote itself, so each
// quote becomes '\'' to close the string, add an escaped quote and reopen. For example, it's
// becomes it'\''s, which between the template's quotes reads back as it's.
std::string shQuote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// Booleans become PowerShell's $true and $false, assigned straight to $undo and $firewallOnly.
// With undo the script puts each backed-up driver property back, restarts each adapter named in
// the backup once, restores the saved power values, deletes both files, and logs Nothing to undo
// when the log has no more lines than the card lines it began with.
std::string optimiseScriptWindows(const optimisePaths& p, bool undo) {
  return fill(kWindowsTemplate, {{{"%OUT%", psQuote(p.out)},
                                  {"%EXE%", psQuote(p.exe)},
                                  {"%BACKUP%", psQuote(p.backup)},
                                  {"%POWER%", psQuote(p.power)},
                                  {"%UNDO%", undo ? "$true" : "$false"},
                                  {"%FWONLY%", p.firewallOnly ? "$true" : "$false"}}});
}

// Booleans become the bare words true and false, which the script runs as commands in tests such
// as if ! $UNDO. Unless undoing, the script clears ufw deny and reject rules for port 8765 and
// allows 8765/tcp and 47821/udp in ufw or firewalld when either is active. Unless firewall-only,
// it saves each card's iw power-save state and each active NetworkManager Wi-Fi connection's
// powersave value as lines of the power file, only when that file is absent, then turns power
// saving off. It builds the JSON in OUT.tmp and moves it onto OUT, so the poller never reads a
// half-written result.
std::string optimiseScriptLinux(const optimisePaths& p, bool undo) {
  // On undo the shell script replays only power-file lines whose name and value pass its word
  // check (letters, digits and . _ : - only), then deletes the file.
  return fill(kLinuxTemplate, {{{"%OUT%", shQuote(p.out)},
                                {"%EXE%", shQuote(p.exe)},
                                {"%BACKUP%", shQuote(p.backup)},
                                {"%POWER%", shQuote(p.power)},
                                {"%UNDO%", undo ? "true" : "false"},
                                {"%FWONLY%", p.firewallOnly ? "true" : "false"}}});
}

}  // namespace kivo
