$ErrorActionPreference = 'SilentlyContinue'
Add-Type -AssemblyName System.Windows.Forms
$os = Get-CimInstance Win32_OperatingSystem
$cs = Get-CimInstance Win32_ComputerSystem
$bat = @(Get-CimInstance Win32_Battery)
$pantallas = @([System.Windows.Forms.Screen]::AllScreens | ForEach-Object {
  [ordered]@{ nombre = $_.DeviceName; principal = $_.Primary; ancho = $_.Bounds.Width; alto = $_.Bounds.Height; x = $_.Bounds.X; y = $_.Bounds.Y } })
$unidades = @(Get-CimInstance Win32_LogicalDisk | Where-Object { $_.DriveType -eq 2 -or $_.DriveType -eq 3 } | ForEach-Object {
  [ordered]@{ letra = $_.DeviceID; nombre = $_.VolumeName; tipo = $(if ($_.DriveType -eq 2) { 'USB/SD' } else { 'disco' });
    libre_gb = [math]::Round($_.FreeSpace / 1GB, 1); total_gb = [math]::Round($_.Size / 1GB, 1) } })
$carpetas = [ordered]@{}
foreach ($n in 'Desktop', 'MyDocuments', 'MyPictures', 'MyMusic', 'MyVideos', 'UserProfile') {
  $carpetas[$n] = [Environment]::GetFolderPath($n) }
$carpetas['Downloads'] = Join-Path $env:USERPROFILE 'Downloads'
if ($env:OneDrive) { $carpetas['OneDrive'] = $env:OneDrive }
$saltar = 'uninstall|desinstalar|readme|help|ayuda|license'
$vistos = @{}
$atajos = @()
foreach ($raiz in (Join-Path $env:ProgramData 'Microsoft\Windows\Start Menu\Programs'), (Join-Path $env:APPDATA 'Microsoft\Windows\Start Menu\Programs')) {
  Get-ChildItem -Path $raiz -Filter *.lnk -Recurse | ForEach-Object {
    $n = $_.BaseName
    if ($n -notmatch $saltar -and -not $vistos.ContainsKey($n.ToLower())) {
      $vistos[$n.ToLower()] = $true
      $atajos += [ordered]@{ nombre = $n; abrir = $_.FullName } } } }
$apps = @($atajos | Sort-Object { $_.nombre })
$tienda = @(Get-StartApps | Where-Object { $_.AppID -like '*!*' -and -not $vistos.ContainsKey($_.Name.ToLower()) } | Sort-Object Name | ForEach-Object {
  [ordered]@{ nombre = $_.Name; abrir = 'shell:AppsFolder\' + $_.AppID } })
$apps += $tienda
[ordered]@{
  nombre = $env:COMPUTERNAME
  sistema = $os.Caption + ' ' + $os.Version
  tipo = $(if ($bat.Count -gt 0) { 'laptop' } else { 'PC de escritorio' })
  modelo = $cs.Manufacturer + ' ' + $cs.Model
  memoria_gb = [math]::Round($cs.TotalPhysicalMemory / 1GB, 1)
  pantallas = $pantallas
  unidades = $unidades
  carpetas = $carpetas
  apps = $apps
} | ConvertTo-Json -Depth 5 -Compress
