$ErrorActionPreference = 'Stop'
Add-Type -AssemblyName UIAutomationClient
Add-Type -AssemblyName UIAutomationTypes
$ven = $args_ven
$filtro = $args_filtro
$tipo = $args_tipo
$accion = $args_accion
$texto = $args_texto
$hwnd = [int64]$args_hwnd
$lim = [int]$args_lim
$AE = [System.Windows.Automation.AutomationElement]
$TS = [System.Windows.Automation.TreeScope]
# A name with an unbalanced bracket is no valid pattern: it is then looked for literally.
function Coincide([string]$t, [string]$p) {
  if ($t -eq $null) { $t = '' }
  try { return $t -like ('*' + $p + '*') } catch { return $t.ToLower().Contains($p.ToLower()) }
}
$win = $null
if ($ven -ne '') {
  foreach ($w in $AE::RootElement.FindAll($TS::Children, [System.Windows.Automation.Condition]::TrueCondition)) {
    if (Coincide $w.Current.Name $ven) { $win = $w; break }
  }
  if ($win -eq $null) {
    foreach ($p in Get-Process) {
      if ($p.MainWindowHandle -ne 0 -and (Coincide $p.ProcessName $ven)) { $win = $AE::FromHandle($p.MainWindowHandle); break }
    }
  }
} elseif ($hwnd -ne 0) {
  $win = $AE::FromHandle([IntPtr]$hwnd)
}
if ($win -eq $null) {
  @{ error = 'no encontré la ventana ' + $ven } | ConvertTo-Json -Compress
  exit 0
}
$cond = New-Object System.Windows.Automation.PropertyCondition($AE::IsOffscreenProperty, $false)
$todos = $win.FindAll($TS::Descendants, $cond)
$tope = if ($accion -eq '') { $lim } else { 50 }
$lista = @()
$elems = @()
foreach ($e in $todos) {
  $c = $e.Current
  $r = $c.BoundingRectangle
  if ($r.IsEmpty) { continue }
  if ($accion -eq '' -and $filtro -eq '' -and $c.Name -eq '' -and $c.AutomationId -eq '') { continue }
  if ($filtro -ne '' -and -not ((Coincide $c.Name $filtro) -or (Coincide $c.AutomationId $filtro) -or (Coincide $c.HelpText $filtro))) { continue }
  $prog = $c.ControlType.ProgrammaticName
  if ($tipo -ne '' -and -not (Coincide $prog $tipo)) { continue }
  $lista += [ordered]@{
    i = $lista.Count + 1; nombre = $c.Name; tipo = $prog -replace '^ControlType\.', ''; id = $c.AutomationId
    activo = $c.IsEnabled
    x = [int][Math]::Round($r.X + $r.Width / 2, [MidpointRounding]::ToEven)
    y = [int][Math]::Round($r.Y + $r.Height / 2, [MidpointRounding]::ToEven)
    ancho = [int][Math]::Round($r.Width, [MidpointRounding]::ToEven)
    alto = [int][Math]::Round($r.Height, [MidpointRounding]::ToEven)
  }
  $elems += $e
  if ($lista.Count -ge $tope) { break }
}
if ($accion -eq '') {
  @{ ventana = $win.Current.Name; controles = @($lista) } | ConvertTo-Json -Compress -Depth 4
  exit 0
}
if ($lista.Count -eq 0) {
  @{ error = 'no encontré un control llamado ' + $filtro + ' en ' + $win.Current.Name } | ConvertTo-Json -Compress
  exit 0
}
$k = 0
for ($j = 0; $j -lt $lista.Count; $j++) {
  if ($lista[$j].nombre -eq $filtro -or $lista[$j].id -eq $filtro) { $k = $j; break }
}
$rec = $lista[$k]
$rec.i = 1
$el = $elems[$k]
function Patron($id) { $p = $null; if ($el.TryGetCurrentPattern($id, [ref]$p)) { return $p } else { return $null } }
$hecho = ''
switch ($accion) {
  'invocar' { $p = Patron ([System.Windows.Automation.InvokePattern]::Pattern); if ($p) { $p.Invoke(); $hecho = 'invocado' } }
  'escribir' { $p = Patron ([System.Windows.Automation.ValuePattern]::Pattern); if ($p -and -not $p.Current.IsReadOnly) { $p.SetValue($texto); $hecho = 'escrito' } }
  'leer' {
    $p = Patron ([System.Windows.Automation.ValuePattern]::Pattern)
    if ($p) { $hecho = 'valor: ' + $p.Current.Value }
    else {
      $t = Patron ([System.Windows.Automation.TextPattern]::Pattern)
      if ($t) { $hecho = 'texto: ' + $t.DocumentRange.GetText(4000) } else { $hecho = 'nombre: ' + $el.Current.Name }
    }
  }
  'expandir' { $p = Patron ([System.Windows.Automation.ExpandCollapsePattern]::Pattern); if ($p) { $p.Expand(); $hecho = 'expandido' } }
  'contraer' { $p = Patron ([System.Windows.Automation.ExpandCollapsePattern]::Pattern); if ($p) { $p.Collapse(); $hecho = 'contraído' } }
  'alternar' { $p = Patron ([System.Windows.Automation.TogglePattern]::Pattern); if ($p) { $p.Toggle(); $hecho = 'alternado: ' + $p.Current.ToggleState } }
  'seleccionar' { $p = Patron ([System.Windows.Automation.SelectionItemPattern]::Pattern); if ($p) { $p.Select(); $hecho = 'seleccionado' } }
  'enfocar' { try { $el.SetFocus(); $hecho = 'enfocado' } catch { } }
}
[ordered]@{ control = $rec; hecho = $hecho; ventana = $win.Current.Name } | ConvertTo-Json -Compress -Depth 4
