$ErrorActionPreference = 'Stop'
Add-Type -ReferencedAssemblies System.Windows.Forms, System.Drawing -TypeDefinition @'
using System;
using System.Drawing;
using System.Drawing.Drawing2D;
using System.IO;
using System.Runtime.InteropServices;
using System.Windows.Forms;
public class VtLetrero : Form {
  [DllImport("user32.dll")] public static extern bool SetProcessDPIAware();
  string file, stop, action = ""; DateTime start; bool dot, shown; Timer timer;
  Color bg, accent, fg;
  public VtLetrero(string file, string stop, int left, int top, int width, int br, int bgc, int bb, int ar, int ag, int ab, int tr, int tg, int tb) {
    this.file = file; this.stop = stop; start = DateTime.Now;
    bg = Color.FromArgb(br, bgc, bb); accent = Color.FromArgb(ar, ag, ab); fg = Color.FromArgb(tr, tg, tb);
    float scale; using (Graphics g = CreateGraphics()) scale = g.DpiX / 96f;
    FormBorderStyle = FormBorderStyle.None; ShowInTaskbar = false; TopMost = true; StartPosition = FormStartPosition.Manual;
    Size = new Size((int)(470 * scale), (int)(46 * scale));
    Location = new Point(left + width - Width - (int)(18 * scale), top + (int)(14 * scale));
    BackColor = Color.Magenta; TransparencyKey = Color.Magenta; DoubleBuffered = true; Opacity = 0.93;
    timer = new Timer(); timer.Interval = 300; timer.Tick += Tick; timer.Start();
  }
  protected override bool ShowWithoutActivation { get { return true; } }
  protected override CreateParams CreateParams { get { CreateParams p = base.CreateParams; p.ExStyle |= 0x80000 | 0x20 | 0x80 | 0x8; return p; } }
  void Tick(object s, EventArgs e) {
    try {
      if (File.Exists(stop) && File.GetLastWriteTime(stop) > start) { Close(); return; }
      double age = File.Exists(file) ? (DateTime.Now - File.GetLastWriteTime(file)).TotalSeconds : 1e9;
      if (age > 600) { Close(); return; }
      bool visible = age < 4;
      if (visible) { action = File.ReadAllText(file).Trim(); dot = !dot; }
      if (visible != shown) { shown = visible; if (visible) Show(); else Hide(); }
      if (visible) Invalidate();
    } catch { }
  }
  protected override void OnPaint(PaintEventArgs e) {
    Graphics g = e.Graphics; g.SmoothingMode = SmoothingMode.AntiAlias; float k = Height / 46f;
    using (GraphicsPath p = new GraphicsPath()) {
      Rectangle r = new Rectangle(1, 1, Width - 3, Height - 3); int d = 20;
      p.AddArc(r.X, r.Y, d, d, 180, 90); p.AddArc(r.Right - d, r.Y, d, d, 270, 90);
      p.AddArc(r.Right - d, r.Bottom - d, d, d, 0, 90); p.AddArc(r.X, r.Bottom - d, d, d, 90, 90); p.CloseFigure();
      using (Brush b = new SolidBrush(bg)) g.FillPath(b, p);
      using (Pen o = new Pen(accent, 2)) g.DrawPath(o, p);
    }
    using (Brush b = new SolidBrush(dot ? Color.FromArgb(34, 197, 94) : Color.FromArgb(20, 110, 60))) g.FillEllipse(b, 14 * k, 16 * k, 13 * k, 13 * k);
    using (Font f1 = new Font("Segoe UI", 15 * k, FontStyle.Bold, GraphicsUnit.Pixel)) using (Font f2 = new Font("Segoe UI", 13 * k, FontStyle.Regular, GraphicsUnit.Pixel)) {
      SizeF s1 = g.MeasureString("VANTO CONTROL", f1);
      using (Brush b = new SolidBrush(accent)) g.DrawString("VANTO CONTROL", f1, b, 34 * k, (Height - s1.Height) / 2);
      string t = "IA: " + action; if (t.Length > 28) t = t.Substring(0, 28) + "\u2026";
      SizeF s2 = g.MeasureString(t, f2); float x = 34 * k + s1.Width + 8 * k;
      g.SetClip(new RectangleF(0, 0, Width - 10 * k, Height));
      using (Brush b = new SolidBrush(fg)) g.DrawString(t, f2, b, x, (Height - s2.Height) / 2);
    }
  }
}
'@
[VtLetrero]::SetProcessDPIAware() | Out-Null
$s=[System.Windows.Forms.Screen]::PrimaryScreen.Bounds
